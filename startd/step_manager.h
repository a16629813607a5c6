// StepManager: the machine daemon's step table and everything that changes
// it: the JobStart admission, the starters (start, end, recovery), the
// statuses they report, the orders of the queue daemons and the outbox of
// reports to them. One per daemon.
//
// Threads: the connection threads (inbound transactions), the queue threads
// (answers of reports) and the reaping thread (starter ends) all call in.
// The table is guarded by mu_, which is never held across socket I/O:
// transactions are queued, and signals sent, after it is released. It is
// still held across calls that may give the thread control up (a starter's
// start), so it is a Mutex: a thread that finds it taken gives the control
// up while it waits (docs/startd.md, "Locks").
#ifndef STARTD_STEP_MANAGER_H
#define STARTD_STEP_MANAGER_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "startd/machine_offer.h"
#include "startd/step_cgroups.h"
#include "startd/step_files.h"
#include "startd/step_row.h"
#include "startd/step_store.h"
#include "vdapi/sync/mutex.h"

class CkptParms;
class CkptUpdateData;
class Job;
class JobStep;
class MachineQueue;
class OutboundTransAction;
class Status;
class Step;
class VdMachine;
namespace vd {
struct PeerIdentity;
}

namespace startd {

class StarterProcess;

// The daemon's settings as the step manager uses them.
struct ManagerSettings {
  StepFiles dirs;
  std::string starter;   // STARTER
  std::string coreDir;   // -C, "" when none
  std::string hostname;  // this machine's canonical name
  MachineOffer offer;
  int scheddStatusPort = 9606;
  int scheddStreamPort = 9605;  // where SendJobObject goes
  int prestarted = 0;    // PRESTARTED_STARTERS
  bool drained = false;  // -d
  StepCgroups cgroups;   // STARTD_CGROUP_ROOT, when in use
};

// A step that holds a starter slot here (spawn pending or running), as the
// machine's policy and its reports see it.
struct LiveStep {
  std::string id;
  std::string jobClass;
  std::string consumables;  // "name=amount ..." held here
  pid_t starterPid = -1;  // -1 while none runs
  RowState state = RowState::kSpawnPending;
  int statusState = 1;    // the last reported Status code
  bool machineZero = false;
  bool inCgroup = false;  // its starter runs in a control group of its own
  std::string cgroup;     // that group's folder, "" none
};

// What an order from a queue daemon found.
enum class OrderTarget { kUnknown, kSpawnPending, kAlive, kEnded };

class StepManager {
 public:
  StepManager();
  ~StepManager();
  StepManager(const StepManager&) = delete;
  StepManager& operator=(const StepManager&) = delete;

  // Opens the store and reads back its rows and outbox (the outbox is sent
  // again). "" or the error.
  std::string open(const ManagerSettings& settings);
  // Closes the store; starters are left running.
  void close();
  void setDrained(bool d);
  void setStopping() { stopping_ = true; }
  void updateOffer(const MachineOffer& offer);
  MachineOffer offer();
  StepStore& store() { return store_; }
  // A further admission test of a JobStart, asked under the table's lock
  // after the repeat check: "" admits, else the reason of the 0. It must
  // not call back into the manager.
  void setAdmissionCheck(std::function<std::string(JobStep&)> check);

  // The steps holding a slot, in step id order.
  std::vector<LiveStep> liveSteps();
  // Sends `sig` to the starter of `stepId`; false when it has none.
  bool signalStarter(const std::string& stepId, int sig);
  // Queues an AcctUpdate 60 with the last status of every running step.
  void accountAll();
  // A capture event `name` (A_DETAIL): each running step's usage at this
  // moment (its step and starter CPU, captureCpu) becomes an EventUsage of
  // its dispatch, kept in its row and carried by every Status sent for
  // the dispatch from then on; then an AcctUpdate 60 of each goes. Returns
  // the number of steps that recorded it.
  int captureEvent(const std::string& name);

  // The limits of the running steps: the wall clock (on the step's
  // machine 0 only) at every call; with `cpuAndCkpt` also the job CPU
  // and checkpoint time. The first passing of a soft or hard value sends
  // JobLimit 78 to the starter, each type once per dispatch.
  void checkLimits(bool cpuAndCkpt);
  // ExtendWallClockLimits 35: `seconds` added to the hard (`hard` non-zero)
  // and soft (`soft` non-zero) wall clock limits, unlimited staying
  // unlimited, then JobLimit type 6 with the new limit. False for a step
  // unknown or ended here.
  bool extendWallClock(const std::string& stepId, long long seconds, int hard, int soft);
  // Samples each step's CPU usage, for the statistics' snapshot.
  void sampleUsage();

  // QueryZrmStat 172: 0 with the figures, 2 the step does not run here, 3
  // its resources are not enforced (`enforce` false or it has no group).
  struct Statistics {
    long long cpuUsec = 0;
    int cpuPercent = 0;  // of one CPU over the last poll
    int memoryKb = 0;
    long long peakKb = 0;
  };
  int statistics(const std::string& stepId, bool enforce, Statistics* out);

  // The purge tool's 16: 1 known (its terminated status goes to
  // `host`:`port`, at once for an ended step, else when it ends: a live
  // starter gets SIGQUIT, a spawn-pending one is cancelled), 0 unknown.
  int purge(const std::string& stepId, const std::string& host, int port);
  // The purge tool's 17: the step's files, its row and its unsent
  // messages go (the starter's end does it for a step still running).
  void purgeFiles(const std::string& stepId);

  // JobStart 3. Takes `job` over. Returns the answer: 1 accepted (or a
  // repeat of the same dispatch), 0 cannot start, -1 another dispatch of
  // the step is active. `why` gets the reason of a 0 or -1. An accepted
  // step's starter is started by startAccepted, once the answer is out.
  int jobStart(Job* job, std::string* why);
  void startAccepted(const std::string& stepId);

  // Security: whether `peer` may send orders about `stepId`: a daemon of
  // the host that dispatched the step here (any cluster daemon for a step
  // unknown here, which is answered as unknown).
  bool isStepsQueueDaemon(const std::string& stepId, const vd::PeerIdentity& peer);
  // Whether `peer` may speak for the starter of `stepId` (its pid on a Unix
  // socket; a local daemon over TCP).
  bool isStepsStarter(const std::string& stepId, const vd::PeerIdentity& peer);
  // Whether `pid` is a starter this daemon started.
  bool isOurStarter(pid_t pid);

  // The orders of the queue daemon; each returns the answer to write.
  int remove(const std::string& stepId);                    // 53
  int vacate(const std::string& stepId);                    // 56
  int completeJob(const std::string& stepId);               // 89
  int initiateExec(const std::string& stepId);              // 64
  int verify(const std::string& stepId, int dispatchTime);  // 55
  void preempt(const std::string& stepId, bool resume);     // 95, 96
  void removeFiles(const std::string& stepId);              // 17
  // 94: relays `order` to the starter, or answers the queue daemon at
  // `senderHost` with a start-failure record. Drops the caller's
  // reference (label "ckpt order").
  void ckptOrder(CkptParms* order, const std::string& senderHost);
  // A start-failure record (event 4) for `stepId` to its queue daemon
  // (`host` when the step is not known here).
  void ckptStartFailed(const std::string& stepId, const std::string& host);

  // The starters' requests.
  void availableStarter(pid_t pid);  // 129
  // 88: the step's Job as the starter gets it, encoded; false when the
  // step is unknown here. starterHasJob once it was sent.
  bool jobForStarter(const std::string& stepId, std::vector<char>& bytes);
  void starterHasJob(const std::string& stepId);
  // The JobStepCmd 128 to a prestarted starter was answered 1, or failed.
  void handoverDone(const std::string& stepId);
  void handoverFailed(const std::string& stepId);
  // 63: commits `step`'s Status of this machine; false (nothing stored)
  // when the step is unknown or carries no Status of this machine.
  bool starterStatus(const std::string& stepId, Step& step, std::string* why);
  // 93: the accepted word for a request event (0); other events are
  // queued to the queue daemon and answered 1.
  int ckptUpdate(CkptUpdateData& record);

  // SendJobObject's outcome: `job` (taken over; null when it could not be
  // had) for the step whose starter ended while this daemon was down. With
  // a Job one recovery starter runs; without, the step ends as that
  // recovery would end it.
  void jobFetched(const std::string& stepId, Job* job);

  // The reaping thread: starter `p` ended with wait status `status`.
  void starterEnded(StarterProcess* p, int status);

  // The state of steps whose end is settled: ended here, no starter, and
  // every report answered by the queue daemon (its terminal status
  // acknowledged). Their run folder, status files (the final one too),
  // child socket and row go. Normally the queue daemon's 17 removes them;
  // one that never comes (sent while this daemon was down, its tries used
  // up) would leave them for good. At start-up every settled step goes at
  // once; afterwards a step goes at the second sweep that finds it
  // settled, so that the 17 has a sweep's time to come first. Also removes
  // the status files of steps that have no row at all. The daemon sweeps
  // with each machine report. Any thread.
  void sweepSettled();

  // The report queues' calls.
  void reportAnswered(const OutboxEntry& entry, int answer);
  bool outboxWanted(long long seq);

  // For tests and the statistics.
  bool row(const std::string& stepId, StepRow* out);
  int rowCount();
  int liveStarters();

 private:
  struct Entry;
  using Entries = std::map<std::string, std::unique_ptr<Entry>>;
  // Work decided under mu_ and done after it is released.
  struct After;
  // The files of an ended step, removed after mu_ is released: the
  // removal waits for a child process under the owner's identity, and
  // the table's lock held across that wait would hold every other step.
  struct Removal {
    StepFiles dirs;
    std::string stepId;
    std::string starterStepId;
    uid_t uid;
    gid_t gid;
    int dispatchTime;
    bool dropRowAfter;  // the row goes once the files have (a starter's end after a 17)
  };

  Entry* find(const std::string& stepId);
  // jobStart's decision under mu_: 1 the row is made (it holds `job`), 2
  // a repeat of the same dispatch, 0 or -1 refused with *why.
  int admitLocked(Job* job, JobStep* step, const std::string& id, std::string* why, After& after);
  MachineLoad loadLocked();
  // Commits `status` as this machine's status of `e` (the row and, for a
  // terminal one, durably) and queues it as a 63. REQUIRES: mu_.
  void commitStatusLocked(Entry& e, Status* status, After& after);
  // The step's starter has its job: a spawn-pending row runs from now.
  void hasJobLocked(Entry& e, After& after);
  // Ends `e` with `code` reported by this daemon itself, with `message`
  // at the error level when it is not empty. REQUIRES: mu_.
  void endWithLocked(Entry& e, int code, const std::string& message, After& after);
  void queueReportLocked(Entry& e, int command, const std::vector<char>& body, After& after);
  void queueAcctLocked(Entry& e, After& after);
  void dropRowLocked(const std::string& stepId, After& after);
  bool startStarterLocked(Entry& e, bool recovery, std::string* why);
  // Makes <EXECUTE>/<step id> the owner's folder (vd::makeOwnedFolder)
  // before a starter is given the step; a failure is logged.
  void prepareRunFolderLocked(Entry& e);
  void relayLocked(Entry& e, int command, After& after);
  void sendToStarterLocked(Entry& e, OutboundTransAction* t, After& after);
  int cancelOrder(const std::string& stepId, int sig, int code);
  // Has finish remove `e`'s files; until they are gone a JobStart of the
  // step is refused. REQUIRES: mu_.
  void removeLaterLocked(Entry& e, bool dropRowAfter, After& after);
  // After a removal: a JobStart of the step may come, and with
  // `dropRowAfter` the row of that dispatch goes, unless a starter runs it.
  void removalDone(const Removal& r);
  // Does `after`'s work, outside mu_: first syncs the store's durable
  // commits (StepStore::syncDurable), then the signals, orders, reports,
  // fetches and purges, then the removals of files. Callers answer their
  // requests only after it.
  void finish(After& after);
  void spawnIdleLocked();
  bool handOverLocked(Entry& e, After& after);
  bool takeFinalStatusLocked(Entry& e, After& after);
  void storeRowLocked(Entry& e, bool durable);
  // One limit pair of `e` (base 0 job CPU, 2 wall clock, 4 checkpoint
  // time) against `used` seconds. REQUIRES: mu_.
  void limitLocked(Entry& e, int base, int kind, long long used, After& after, bool* changed);
  void purgeReportsLocked(Entry& e, After& after);
  // Whether a message of `stepId` waits in the outbox. REQUIRES: mu_.
  bool outboxHoldsLocked(const std::string& stepId);
  // sweepSettled's work; `atStart` removes what is settled at once.
  void sweepSettledLocked(bool atStart, After& after);
  // At start-up: each live starter of a stored row is watched again; a
  // row whose starter is gone is ended from its final status file, else
  // as its recovery would end it. REQUIRES: mu_.
  void adoptStartersLocked(After& after);

  Mutex mu_;
  ManagerSettings settings_;  // guarded by mu_
  StepStore store_;
  Entries entries_;           // guarded by mu_
  std::set<long long> outbox_;  // seqs still wanted; guarded by mu_
  std::set<StarterProcess*> idle_;  // prestarted starters; guarded by mu_
  std::set<pid_t> ready_;           // idle starters that announced themselves (129); guarded by mu_
  std::multiset<std::string> removing_;  // steps whose files finish is removing, once a removal; guarded by mu_
  std::function<std::string(JobStep&)> admission_;  // set before serving
  bool stopping_ = false;
};

}  // namespace startd

#endif
