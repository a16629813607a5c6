// The queue daemon of the benchmarks that run the real central manager: a
// scripted peer in the benchmark's process, at a machine's address, that
// hands the central manager its queue and takes its orders; and the
// cluster those benchmarks share.
//
// It answers SendAllJobs 25 with the jobs of setJobs, takes
// EnableNegotiatorQueue 118 and SendAllReservations 131, and reads the
// orders JobStart 3, JobFlags 4, JobPrio 5 and JobRemove 6 (the step id,
// then an int for 4 and 5 or the acting user for 6; JobStart's body is
// skipped), answers each 1 and notes when it came; the reservations'
// orders 124, 125 and 126 it takes with 0; JobModify 35 is read and noted,
// never answered, as a queue daemon does. Each connection is
// served on a thread of its own; every call here may be made from any
// thread.
#ifndef BENCH_SCRIPTED_QUEUE_DAEMON_H
#define BENCH_SCRIPTED_QUEUE_DAEMON_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"

class Job;
class Reservation;

namespace vd_bench {

class VdqLauncher;

class ScriptedQueueDaemon {
 public:
  using Clock = std::chrono::steady_clock;

  // A queue daemon on `address` (not listening yet).
  explicit ScriptedQueueDaemon(const std::string& address);
  ScriptedQueueDaemon(const ScriptedQueueDaemon&) = delete;
  ScriptedQueueDaemon& operator=(const ScriptedQueueDaemon&) = delete;

  // Listens on the queue daemon's port 9605. "" or why not.
  std::string start();
  void stop();

  // The jobs make(1) ... make(count) become the answer to SendAllJobs,
  // encoded once here (each job freed once encoded).
  void setJobs(int count, Job* (*make)(int number));

  // How many requests `code` were served, and a wait for `count` of them.
  int served(int code) const { return peer_.served(code); }
  bool waitServed(int code, int count, double seconds) { return peer_.waitServed(code, count, seconds); }

  // When each order `code` (3, 4, 5, 6 or 35) came, in order.
  std::vector<Clock::time_point> arrivals(int code) const;
  // Waits up to `seconds` until `count` orders `code` came; false else.
  bool waitOrders(int code, size_t count, double seconds) const;

 private:
  void noteOrder(int code);

  vd_test::ScriptedPeer peer_;
  mutable std::mutex lock_;
  mutable std::condition_variable came_;  // an order came
  std::vector<std::vector<char>> answer_;  // guarded by lock_
  std::map<int, std::vector<Clock::time_point>> orders_;  // by code; guarded by lock_
};

// The benchmarks' cluster: two machines, node1 a queue daemon's host, no
// negotiator interval, the classes short, long and small of one slot each,
// logs at D_ALWAYS; `extra` is appended to the configuration.
vd_test::ClusterOptions centralManagerBenchCluster(const std::string& extra = "");

// The benchmarks' queued job `number` (listedJob): three of four steps
// Idle, the fourth Held.
Job* queuedJob(int number);

// Gives `schedd` the jobs make(1) ... make(jobs), starts the central
// manager (VD_BENCH_NEGOTIATOR, else the build's) on node1 of `cluster`
// and waits until vdq lists them all, so that the cycle they trigger is
// over; then prints a line saying so. Null after a line on standard error,
// naming `bench`, that says why not. `steps`: how many steps the jobs hold
// (-1: one each).
vd_test::ClusterProgram* startCentralManager(vd_test::TestCluster& cluster, ScriptedQueueDaemon& schedd,
                                             VdqLauncher& launcher, int jobs, Job* (*make)(int number),
                                             const char* bench, long steps = -1);

// ReservationSync 132 from node1's queue daemon (this process, as node1)
// to the central manager of node1 with `reservations`, as its copies after
// a restart: the central manager adopts those it lacks. Takes the
// reservations. Whether the exchange went through.
bool syncReservations(const std::vector<Reservation*>& reservations);

}  // namespace vd_bench

#endif
