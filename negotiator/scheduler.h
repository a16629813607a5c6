// The negotiator: the thread that runs the scheduling cycles, the
// reservation clock, and the orders and synchronisations it sends to the
// queue daemons.
//
// Triggers (a JobArrived, a report that frees capacity, a release, a 170
// that offers more) are coalesced: a cycle runs NEGOTIATOR_CYCLE_DELAY ms
// after the first, and at least every NEGOTIATOR_INTERVAL s (below 1:
// never by itself). Under SCHEDULER_TYPE API a cycle runs only when a
// user asks for one (RunScheduler 164). Each queue daemon has one FIFO queue
// (VdMachine::queueSet().scheddQueue), which carries JobStart, JobFlags,
// JobNotRun, the refresh Query, SendAllJobs and EnableNegotiatorQueue in
// the order they were made. Transactions are queued by this thread only,
// never under the model lock.
#ifndef NEGOTIATOR_SCHEDULER_H
#define NEGOTIATOR_SCHEDULER_H

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class OutboundTransAction;

namespace cm {

// How far a cycle goes through the waiting steps: as far as it can place
// steps (plus the steps that changed and those needing no machines), or
// every one of them.
enum class CycleWalk { kAsNeeded, kFull };

class Scheduler {
 public:
  static Scheduler& instance();

  // Starts the thread; the start-up settle begins (every queue daemon
  // host is synchronised first).
  void start();
  void stop();

  // An event that may let a step start wants a cycle (coalesced); under
  // the API scheduler events start none. `steps_only`: all that changed
  // is steps of the job table (which lists them) and the machines their
  // dispatches hold, so the cycle need not look at every waiting step.
  // `at_once`: the cycle is due now, not NEGOTIATOR_CYCLE_DELAY later (a
  // report that freed machines: the slot would only wait).
  void trigger(const char* why, bool steps_only = false, bool at_once = false);
  // A cycle is asked for (run scheduler 164): wanted under every
  // scheduler type.
  void askCycle(const char* why, bool steps_only = false, bool at_once = false);
  // Synchronises `schedd` (SendAllJobs, then EnableNegotiatorQueue) unless
  // it is synchronising already, in which case one more follows. Caller
  // holds the model lock for write.
  void requestSync(const std::string& schedd, const char* why);
  // Queues `t` (one reference taken) to `schedd`'s queue from this
  // daemon's thread. Any thread; the model lock may be held.
  void send(const std::string& schedd, OutboundTransAction* t);

  // One cycle now, on the caller's thread (tests, benchmarks). Caller
  // holds nothing.
  void runCycle(CycleWalk walk = CycleWalk::kAsNeeded);
  // What the last cycle looked at: every waiting step, or how many of
  // how many (tests, benchmarks).
  struct CycleFigures {
    bool every_step = false;
    int looked = 0;
    int waiting = 0;
  };
  CycleFigures lastCycle() const { return last_figures_; }
  // The transactions made and not yet queued, each with its reference
  // (benchmarks, whose scheduler thread does not run).
  std::vector<std::pair<std::string, OutboundTransAction*>> takeOutbox();

 private:
  Scheduler() = default;
  static void body(void* self);
  void loop();
  void flushOutbox();
  bool settled(double now);

  std::mutex lock_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stopping_ = false;
  bool wanted_ = false;
  double wanted_at_ = 0;
  std::string wanted_why_;  // the first trigger of the wanted cycle (road marks)
  double last_cycle_ = 0;
  double started_ = 0;
  double last_resync_ = 0;
  double last_tick_ = 0;  // the reservation clock's
  bool settle_done_ = false;
  // What decides whether the next cycle looks at every waiting step.
  bool full_wanted_ = true;         // under lock_
  double last_full_ = -1e300;       // process clock
  double next_reject_ = 1e300;      // process clock
  double next_start_ = 1e300;       // wall clock
  std::map<std::string, int> verdicts_;  // each queue daemon's, last cycle
  CycleFigures last_figures_;
  std::vector<std::pair<std::string, OutboundTransAction*>> outbox_;
};

struct Report;

// Applies a step report from queue daemon `sender` and does what it asks
// (a synchronisation, a refresh, a cycle); while that queue daemon
// synchronises, the report waits until its answer is in. Caller holds the
// model lock for write.
void applyReport(const Report& r, const std::string& sender);

// The keys of the negotiator, read at each use (scaled where they are
// intervals): seconds.
double cycleDelay();
double negotiatorInterval();  // <= 0: none
double rejectMemory();
double resyncInterval();
double startupSettle();
// SCHEDULER_TYPE is API: cycles run only when asked for (164), neither on
// events nor every NEGOTIATOR_INTERVAL.
bool apiScheduler();

}  // namespace cm

#endif
