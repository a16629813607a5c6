/*
 * Stands in for a queue daemon towards a real central manager and prepares the cluster the
 * benchmarks run it in. The constructor registers one handler per command code on the scripted
 * peer. These handlers share the encoded job list and the arrival times with the benchmark's
 * threads under one mutex, and a condition variable wakes those waiting for orders. The job list
 * has to be set before the central manager asks for it, so startCentralManager sets it first, then
 * starts the program, waits for the request and finally checks the listing.
 */
#include "bench/scripted_queue_daemon.h"

#include <cstdio>
#include <cstdlib>

#include "bench/vdq_launcher.h"
#include "tests/support/scripted_send.h"
#include "tests/support/wire_items.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"

namespace vd_bench {

namespace {

constexpr int kSendAllJobsWord = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestCentralManager, vd::kCmdSendAllJobs);

}  // namespace

// Only registers handlers; nothing listens until start(). Each handler consumes the rest of its
// record with skiprecord() before it answers or returns.
ScriptedQueueDaemon::ScriptedQueueDaemon(const std::string& address) : peer_(address) {
  peer_.on(vd::kCmdSendAllJobs, [this](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    // Held for the whole send, because the chunks are pointers into answer_, which setJobs
    // replaces under the same lock.
    std::lock_guard<std::mutex> g(lock_);
    std::vector<const std::vector<char>*> chunks;
    for (const std::vector<char>& p : answer_) chunks.push_back(&p);
    sendChunks(r.stream, kSendAllJobsWord, chunks);
  });
  for (int code : {vd::kCmdEnableNegotiatorQueue, vd::kCmdSendAllReservations}) {
    peer_.on(code, [](vd_test::ScriptedRequest& r) {
      r.stream.skiprecord();
      r.answerInt(1);
    });
  }
  peer_.on(vd::kCmdJobStart, [this](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    // Noted before the answer goes out, so the arrival time leaves out the answer's write and is
    // on record once the central manager has its reply.
    noteOrder(vd::kCmdJobStart);
    r.answerInt(1);
  });
  // The reservations' orders (ChangeReservation 124, RemoveReservation
  // 125, JobBind 126) are taken as the queue daemon takes them, with 0.
  for (int code : {124, 125, 126}) {
    peer_.on(code, [](vd_test::ScriptedRequest& r) {
      r.stream.skiprecord();
      r.answerInt(0);
    });
  }
  // A modification is never answered: the central manager counts it
  // delivered once written.
  peer_.on(vd::kCmdJobModify, [this](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    noteOrder(vd::kCmdJobModify);
  });
  for (int code : {vd::kCmdJobFlags, vd::kCmdJobPrio, vd::kCmdJobRemove}) {
    peer_.on(code, [this, code](vd_test::ScriptedRequest& r) {
      std::string id, user;
      int value = 0;
      // The body is read in wire order, the id first and then the user or the int. The values are
      // dropped; reading them only shows that the order decodes.
      bool read = r.readString(id) && (code == vd::kCmdJobRemove ? r.readString(user) : r.readInt(value));
      r.stream.skiprecord();
      if (!read) return;  // unanswered: the central manager sends it again
      noteOrder(code);
      r.answerInt(1);
    });
  }
}

std::string ScriptedQueueDaemon::start() { return peer_.start(9605); }

void ScriptedQueueDaemon::stop() { peer_.stop(); }

void ScriptedQueueDaemon::setJobs(int count, Job* (*make)(int number)) {
  // Encoding happens before the lock is taken, so a large count does not hold up the handlers;
  // only the swap at the end is guarded.
  ChunkedAnswer answer(kSendAllJobsWord);
  for (int i = 1; i <= count; ++i) {
    Element* e = make(i);
    bool ok = answer.add(e);
    vd::freeElement(e);
    // The first job that cannot be added ends the list, and the jobs before it still become the
    // answer.
    if (!ok) break;
  }
  std::lock_guard<std::mutex> g(lock_);
  answer_ = answer.take();
}

void ScriptedQueueDaemon::noteOrder(int code) {
  {
    std::lock_guard<std::mutex> g(lock_);
    orders_[code].push_back(Clock::now());
  }
  // Notified after the lock is released, so a woken waiter can take it at once.
  came_.notify_all();
}

std::vector<ScriptedQueueDaemon::Clock::time_point> ScriptedQueueDaemon::arrivals(int code) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = orders_.find(code);
  return it == orders_.end() ? std::vector<Clock::time_point>{} : it->second;
}

bool ScriptedQueueDaemon::waitOrders(int code, size_t count, double seconds) const {
  std::unique_lock<std::mutex> g(lock_);
  // The count runs over every order since construction, so orders that came before the call
  // satisfy it without a wait.
  return came_.wait_for(g, std::chrono::duration<double>(seconds), [&] {
    auto it = orders_.find(code);
    return it != orders_.end() && it->second.size() >= count;
  });
}

Job* queuedJob(int number) {
  // Indexed by the remainder: jobs 3, 7 and 11 are held, while 4 gives index 0 and is idle. The
  // number must not be negative.
  static const int kStates[] = {STATE_IDLE, STATE_IDLE, STATE_IDLE, STATE_HOLD};
  return listedJob(number, kStates[number % 4]);
}

vd_test::ClusterOptions centralManagerBenchCluster(const std::string& extra) {
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.config_extra = "NEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 1\nCLASS = short(1) long(1) small(1)\n" + extra;
  o.admin_extra = "short: type = class\nlong: type = class\nsmall: type = class\n";
  o.debug = "D_ALWAYS";
  return o;
}

vd_test::ClusterProgram* startCentralManager(vd_test::TestCluster& cluster, ScriptedQueueDaemon& schedd,
                                             VdqLauncher& launcher, int jobs, Job* (*make)(int number),
                                             const char* bench, long steps) {
  if (steps < 0) steps = jobs;
  schedd.setJobs(jobs, make);
  // Taken before the start, so that with one request already served the wait below is for the
  // second and an earlier run's request cannot satisfy it.
  int asked = schedd.served(vd::kCmdSendAllJobs);
  const char* program = getenv("VD_BENCH_NEGOTIATOR");
  vd_test::ClusterProgram* cm = cluster.startDaemon(1, program != nullptr ? program : VD_TEST_BIN_DIR "/Vandl_negotiator");
  if (cm == nullptr || !cluster.waitForPort(1, 9614).empty() ||
      !schedd.waitServed(vd::kCmdSendAllJobs, asked + 1, 60)) {
    fprintf(stderr, "%s: the central manager did not ask for the jobs\n", bench);
    return nullptr;
  }
  const std::string listing = std::string("/var/tmp/") + bench + "_listing";
  long seen = waitListed(launcher, steps, listing);
  if (seen != steps) {
    std::string log = vd_test::TestCluster::read(cluster.logFile(1, "NEGOTIATOR"));
    fprintf(stderr, "%s: the central manager lists %ld of %ld steps; its log ends:\n%s\n", bench, seen, steps,
            log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    return nullptr;
  }
  // Fourteen characters hold three load averages below ten, such as "0.52 0.58 0.59".
  printf("%7d jobs: the central manager (pid %d) holds them all; the machine's load %s\n", jobs, cm->pid(),
         vd_test::TestCluster::read("/proc/loadavg").substr(0, 14).c_str());
  fflush(stdout);
  return cm;
}

bool syncReservations(const std::vector<Reservation*>& reservations) {
  vd_test::SendSpec s;
  s.host = "node1";
  s.port = 9614;
  s.code = vd::kCmdReservationSync;
  // The low byte 0x84 is 132, the code of ReservationSync.
  s.word = 0x23000084;
  s.timeout = 600;
  for (Reservation* r : reservations) {
    vd_test::WireItem w;
    w.kind = vd_test::ItemKind::kElement;
    w.element = vd_test::own(r);
    s.items.push_back(w);
  }
  // The -1 follows the last reservation and closes the list, so an empty vector still sends a
  // complete request.
  vd_test::WireItem end;
  if (!vd_test::parseItem("ielem:-1", end).empty()) return false;
  s.items.push_back(end);
  if (!vd_test::parseLayout("elems,eor", s.expect).empty()) return false;
  return vd_test::sendOnce(s).outcome == "ok";
}

}  // namespace vd_bench
