// The cluster-metric exit: a job that leaves the choice of its cluster to
// the installation (several requested clusters, or "any") is not scheduled
// here. CLUSTER_METRIC names a program that is run, on a thread of the
// job's own, with the job id and the candidates; its first line of output
// names the cluster. The answer is applied to the job's cluster record and
// stored before the job is sent on; every failure goes back to the waiting
// vdsubmit and ends the job. docs/multicluster.md, "The cluster-metric exit".
#include <errno.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "schedd/installation_exit.h"
#include "schedd/lm_daemon.h"
#include "schedd/remote_transfer.h"
#include "schedd/schedd_job.h"
#include "schedd/stop_points.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/base/text.h"
#include "schedd/tree_lock.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

// Runs the installation's exit for a job and acts on its answer in two stages.
// processClusterMetric checks the configuration and starts a thread, and its 0 means only that the
// thread was accepted. The thread waits for an exit slot, runs the program, stores the choice
// through applyMetricAnswer and then sends the job out or forwards it to an outbound host.
// Failures found on the thread end in endMetricJob, while processClusterMetric hands its own back
// to its caller as a message. resumeMetricJobs sends undecided jobs down the same path again, and
// g_resumed remembers which ones they were.
const char kProcessFn[] = "int LmDaemon::processClusterMetric(ScheddJob*, string&)";
const char kInvokeFn[] = "int LmDaemon::invokeClusterMetric(ScheddJob*)";
const char kThreadFn[] = "static void LmDaemon::metricThread(void*)";
const char kRunFn[] = "void LmDaemon::metricProcess(ScheddJob*)";
const char kExitName[] = "cluster_metric";
const char kPrefix[] = "vdsubmit: ";
const char kProgram[] = "vdsubmit";

// The exits one queue daemon runs at once: a burst of metric jobs would
// otherwise start as many shells. A job's thread waits for a slot.
class ExitSlots {
 public:
  explicit ExitSlots(int n) : free_(n) {}
  // Blocks until a slot is free. The predicate is tested under the mutex, so a slot given back
  // before the wait begins is not missed and a spurious wakeup takes nothing.
  void take() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return free_ > 0; });
    --free_;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++free_;
    }
    // Notified after the mutex is released, so the woken thread does not run straight into a lock
    // still held here. One slot came free, so one waiter is enough.
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// The jobs resumed at start-up whose end is still to be mailed.
std::mutex g_resumed_lock;
std::set<std::string> g_resumed;

// Tests and removes in one step under the lock: of two callers with the same id only one gets
// true, which keeps the failure mail from going out twice.
bool takeResumed(const string& id) {
  std::lock_guard<std::mutex> g(g_resumed_lock);
  return g_resumed.erase(id.c_str()) > 0;
}

ExitSlots& exitSlots() {
  // A function-local static is built once, on first use, even when several metric threads arrive
  // together, so they share one count.
  static ExitSlots slots(LmDaemon::kMetricExitsAtOnce);
  return slots;
}

// The text goes in as an argument, not as the format, so a percent sign in a path or job id is
// printed as it stands. No newline is added because the messages bring their own.
void logText(const char* fn, const string& text) { dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, text.c_str()); }

void invocationError(string& message, const string& id) {
  dprintfToBuf(message, 0x82, 56, 2,
               "%s3867-827 The job %s requested %s decision, but an error occurred invoking the %s installation exit.\n",
               kPrefix, id.c_str(), kExitName, kExitName);
}

}  // namespace

string LmDaemon::clusterMetricPath() { return param("CLUSTER_METRIC"); }

// Returns 0 once the thread is accepted, or 3 with `message` filled in. On 3 the job is still
// there and the caller has to end it, as resumeMetricJobs does; after 0 the thread owns the
// outcome.
int LmDaemon::processClusterMetric(ScheddJob* job, string& message) {
  string path = clusterMetricPath();
  dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: CLUSTER_METRIC=%s\n", path.c_str());
  // A null job gives an empty id here, so the messages below can still be formatted;
  // invokeClusterMetric is what turns the null job down.
  string id = job && job->job() ? job->job()->id() : string("");
  if (path.length() == 0) {
    dprintfToBuf(message, 0x82, 56, 3,
                 "%s3867-828 The job %s requested %s decision, but the cluster is not configured for %s.\n", kPrefix,
                 id.c_str(), kExitName, "CLUSTER_METRIC");
    logText(kProcessFn, message);
    return 3;
  }
  if (vd_schedd::exitAccessible(path) != 0) {
    // Saved at once, since the calls that follow may change errno before it is reported.
    int e = errno;
    char text[128];
    vd_linux_strerror_r(e, text, sizeof text);
    dprintfx(D_ALWAYS,
             "(MUSTER) processClusterMetric: Cannot access cluster metric installation exit %s. Job not submitted, "
             "errno=%d [%s].\n",
             path.c_str(), e, text);
    dprintfToBuf(message, 0x82, 56, 1, "%s3867-826 The Schedd cannot access the %s installation exit %s. errno=%d [%s].\n",
                 kPrefix, kExitName, path.c_str(), e, text);
    logText(kProcessFn, message);
    return 3;
  }
  dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: Invoking cluster metric\n");
  if (invokeClusterMetric(job) == 0) {
    dprintfx(D_MUSTER, "(MUSTER) processClusterMetric: invokeClusterMetric returned 0.\n");
    return 0;
  }
  invocationError(message, id);
  logText(kProcessFn, message);
  return 3;
}

int LmDaemon::startMetricThread(ScheddJob* job) {
  // 0: the thread takes the control itself once it has an exit slot.
  return Thread::start(Thread::default_attrs, metricThread, job, 0, "metricThread");
}

// Hands the job to a new thread together with a job reference. The reference taken here is
// released at the end of metricThread, or below if no thread could be started.
int LmDaemon::invokeClusterMetric(ScheddJob* job) {
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "(MUSTER) invokeClusterMetric: ScheddJob is not valid. Cannot invoke CLUSTER_METRIC.\n");
    return 1;
  }
  job->get_jobRef(kInvokeFn);
  int rc = startMetricThread(job);
  // A negative result is a failure except for kQueued, which means the thread will run later. The
  // reference must then stay, because metricThread will still release it.
  if (rc < 0 && rc != Thread::kQueued) {
    dprintfx(D_ALWAYS, "(MUSTER) invokeClusterMetric: Cannot start new thread to run metric for %s. rc = %d.\n",
             job->job()->id().c_str(), rc);
    job->rel_jobRef(kInvokeFn);
    return 1;
  }
  dprintfx(D_MUSTER, "(MUSTER) invokeClusterMetric: Thread TI-%d successfully started.\n", rc);
  return 0;
}

void LmDaemon::metricThread(void* arg) {
  auto* job = static_cast<ScheddJob*>(arg);
  // The slot comes before the control: a thread waiting here for another job's exit to finish must
  // not keep the rest of the daemon from running.
  exitSlots().take();
  Thread::gainControl();
  dprintfx(D_MUSTER, "(MUSTER) metricThread: Calling metricProcess.\n");
  // The slot stays taken until metricProcess returns, so it covers storing and sending the job as
  // well as the exit itself. Without a daemon object the work is skipped, but slot and reference
  // are still given back.
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->metricProcess(job);
  exitSlots().give();
  job->rel_jobRef(kThreadFn);
}

// Carries one job from the exit's run to its departure. Each failure branch calls endMetricJob
// and, where more steps follow, returns at once, so the job is ended a single time.
void LmDaemon::metricProcess(ScheddJob* record) {
  LmJob* job = record->job();
  ClusterInfo* info = job->clusterInfo();
  string id = job->id();
  string path = clusterMetricPath();
  // The arguments are the job id, the number of candidates and then their names: a job with
  // candidates east and west gives id, 2, east, west. That is why the trace below lists names from
  // index 2.
  std::vector<std::string> args{id.c_str()};
  {
    // The lock covers only the copying of the list. The exit may run for as long as metricTimeout
    // allows, and the job must not stay locked that long.
    vd::ValueLockGuard g(record->jobLock, vd::LockMode::kRead, kRunFn, "ScheddJob lock");
    Vector<string>& list = info->requestedClusters();
    args.push_back(std::to_string(list.size()));
    for (int i = 0; i < list.size(); i++) args.push_back(list[i].c_str());
  }
  if (vd::debugEnabled(D_MUSTER)) {
    dprintfx(D_MUSTER, "(MUSTER) metricProcess: invoked program %s with jobid %s, size %s, cluster list : ", path.c_str(),
             id.c_str(), args[1].c_str());
    for (size_t i = 2; i < args.size(); i++) dprintfx(D_NOHEADER | D_MUSTER, "%s ", args[i].c_str());
    dprintfx(D_NOHEADER | D_MUSTER, "\n");
  }
  vd_schedd::ExitRun run = runMetricExit(path, args);
  vd_schedd::stopAt(vd_schedd::stop_point::kMetricRunning);
  string message;
  bool failed = false;
  // With a start error the program never ran, so there is no exit code or answer to look at.
  if (run.start_error != 0) {
    char text[128];
    vd_linux_strerror_r(run.start_error, text, sizeof text);
    dprintfx(D_ALWAYS, "(MUSTER) %s: Process::open failed to spawn %s, errno=%d [%s].\n", kRunFn, path.c_str(),
             run.start_error, text);
    failed = true;
  } else {
    if (run.answered) dprintfx(D_MUSTER, "(MUSTER) metricProcess: metric returned cluster %s.\n", run.answer.c_str());
    // A killed exit, or one past its bound, never chooses: its partial
    // answer may be anything.
    int code = vd_schedd::exitFailureCode(run);
    if (run.timed_out) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: the cluster metric exit %s did not end within %d seconds and was killed.\n",
               kRunFn, path.c_str(), metricTimeout());
    }
    dprintfx(code != 0 ? D_ALWAYS : D_MUSTER, "(MUSTER) metricProcess: metric program exited with %d\n", code);
    failed = code != 0;
  }
  if (failed) {
    invocationError(message, id);
    logText(kRunFn, message);
    endMetricJob(record, message);
    return;
  }
  // An exit that ended well but printed no name is a failure too; no candidate is picked in its
  // place.
  string answer = run.answered ? run.answer : string("");
  if (answer.length() == 0) {
    dprintfToBuf(message, 0, "%s The %s installation exit returned NULL cluster name.\n", kPrefix, kExitName);
    logText(kRunFn, message);
    endMetricJob(record, message);
    return;
  }
  // The choice must be stored before anything is sent, and forwardRemoteJobTo later reads the
  // chosen cluster back from the record this call fills.
  if (applyMetricAnswer(record, answer) != 0) {
    dprintfToBuf(message, 0x82, 2, 182, "%1$s: 3861-373 Failure storing job %2$s in JobQueue.\n", kProgram, id.c_str());
    logText(kRunFn, message);
    endMetricJob(record, message);
    return;
  }
  vd_schedd::stopAt(vd_schedd::stop_point::kMetricStored);
  // When this machine is itself an outbound host for the chosen cluster, it sends the job
  // directly. Otherwise the job goes to a local outbound host first.
  if (vd::amIOutboundMachine(OfficialHostname.c_str(), answer)) {
    if (sendRemoteJobOut(record, kProgram) != 0) {
      dprintfToBuf(message, 0x82, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n", kProgram,
                   id.c_str());
      logText(kRunFn, message);
      endMetricJob(record, message);
    }
    return;
  }
  SimpleVector<string> hosts(0, 5);
  VdMachine* first = nullptr;
  if (getLocalOutboundScheddList(answer, hosts) == 0 && hosts.size() > 0) {
    // `first` stays null when the lookup fails, the list is empty or the host's record is not a
    // VdMachine; these cases end the job with the same message.
    first = dynamic_cast<VdMachine*>(Machine::get_machine(hosts[0].c_str()));
  }
  if (first == nullptr) {
    dprintfToBuf(message, 0x83, 1, 118, "%1$s: 3861-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                 kProgram, answer.c_str());
    endMetricJob(record, message);
    return;
  }
  if (forwardRemoteJobTo(record, first, kProgram) != 0) {
    dprintfToBuf(message, 0x82, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n", kProgram,
                 id.c_str());
    logText(kRunFn, message);
    endMetricJob(record, message);
  }
}

vd_schedd::ExitRun LmDaemon::runMetricExit(const string& path, const std::vector<std::string>& args) {
  return vd_schedd::runInstallationExit(path, args, "Cluster Metric", metricTimeout());
}

// In seconds, and tied to the stream timeout: a stream timeout of 60 lets the exit run for 120
// seconds before it is killed.
int LmDaemon::metricTimeout() { return 2 * vd::streamTimeout(); }

// Turns the undecided record into one bound for `answer`, in memory and in the job queue, under
// the job's write lock. Returns 0, or -1 when no token could be made or the store failed. With
// candidates east and west and the answer west, the list shrinks to west alone, and submitting and
// sending cluster become the local one.
int LmDaemon::applyMetricAnswer(ScheddJob* record, const string& answer) {
  static const char* const kFn = "int LmDaemon::applyMetricAnswer(ScheddJob*, string&)";
  LmJob* job = record->job();
  ClusterInfo* info = job->clusterInfo();
  string local = vd::localClusterName();
  vd::ValueLockGuard g(record->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
  // The old values are copied before the first change, because the rollback below has nothing else
  // to restore from.
  int metric = info->metricRequest();
  string scheduling = info->schedulingCluster(), submitting = info->submittingCluster();
  string sending = info->sendingCluster(), requested = info->requestedCluster();
  Vector<string> candidates = info->requestedClusters();
  int transfer = job->transferState();
  string token = info->transferToken();
  // Decided, the job is to leave: from this store on it is one to send,
  // never the central manager's (a restart resumes its transfer).
  job->setTransferState(TRANSFER_TO_SEND);
  // A token the job already has is kept; one is made only when it is empty. Leaving here is still
  // early enough that the cluster fields have not been touched.
  if (token.length() == 0 && ClusterInfo::makeTransferToken(info->transferToken()) != 0) {
    job->setTransferState(transfer);
    return -1;
  }
  // Zero marks the job as decided, so resumeMetricJobs passes it over after a restart and the exit
  // is not asked again.
  info->setMetricRequest(0);
  info->schedulingCluster() = answer;
  info->submittingCluster() = local;
  info->sendingCluster() = local;
  info->requestedClusters().clear();
  info->requestedClusters().insert(answer);
  info->requestedCluster() = answer;
  if (door_.withJobQueue(kFn, [&](JobQueue& q) { return q.update(*job); }) < 0) {
    // The store holds the undecided job: memory says the same.
    info->setMetricRequest(metric);
    info->schedulingCluster() = scheduling;
    info->submittingCluster() = submitting;
    info->sendingCluster() = sending;
    info->requestedCluster() = requested;
    info->requestedClusters() = candidates;
    info->transferToken() = token;
    job->setTransferState(transfer);
    return -1;
  }
  return 0;
}

// The single way out for a job whose cluster could not be settled. The waiting submitter is
// answered in either case; a job resumed at start-up gets a mail in addition. Terminating comes
// last, since the steps before it still use the job.
void LmDaemon::endMetricJob(ScheddJob* record, const string& message) {
  Job* job = record->job();
  if (takeResumed(job->id())) mailMetricFailure(job, message);
  sendSubmitReturnData(job, 1, 1, -1, -1, message);
  clearSpoolDirectory(job);
  terminateJob(job, 0);
}

int LmDaemon::sendRemoteJobOut(ScheddJob* record, const char* program) { return sendRemoteJob(record, program); }

int LmDaemon::forwardRemoteJobTo(ScheddJob* record, VdMachine* machine, const char* program) {
  // The chosen outbound host first, then the others, so a later candidate
  // can take over from it.
  ClusterInfo* info = record->job()->clusterInfo();
  SimpleVector<string> hosts(0, 5);
  std::vector<VdMachine*> schedds{machine};
  if (info && getLocalOutboundScheddList(info->requestedCluster(), hosts) == 0) {
    // The chosen machine is already at the front, so it is skipped here and not tried twice: hosts
    // a, b, c with b chosen are tried as b, a, c.
    for (VdMachine* m : vd_schedd::machinesOf(hosts, kRunFn)) {
      if (m != machine) schedds.push_back(m);
    }
  }
  return forwardRemoteJob(record, schedds, program);
}

// The mail goes to the submitting user if the cluster record names one, else to the user of the
// job's credential, else the name is left empty.
void LmDaemon::mailMetricFailure(Job* job, const string& message) {
  ClusterInfo* info = job->clusterInfo();
  string user = info && info->submittingUser().length() > 0 ? info->submittingUser()
                : job->credential() ? job->credential()->userName() : string("");
  string host = job->submitHost(), subject = job->id(), text = message;
  sendRemoteMail(user, host, subject, text, nullptr);
}

// Works in two passes: jobs with a metric request still set are gathered under the tree's read
// lock, then handled once it is released, so that no exit is started and no job ended while the
// tree is locked.
void LmDaemon::resumeMetricJobs() {
  static const char* const kFn = "void LmDaemon::resumeMetricJobs()";
  std::vector<ScheddJob*> waiting;
  {
    schedd::TreeLockGuard g(globalScheddTreeLock, vd::LockMode::kRead, kFn);
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      auto* j = static_cast<ScheddJob*>(e);
      ClusterInfo* info = j->job()->clusterInfo();
      if (!info || info->metricRequest() == 0) continue;
      // Keeps the record alive between the two passes, when the tree lock no longer protects it.
      // The second loop releases it; a started thread holds a reference of its own.
      j->get_jobRef(kFn);
      waiting.push_back(j);
    }
  }
  for (ScheddJob* j : waiting) {
    Job* job = j->job();
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s still waits for its cluster; the cluster metric exit runs again.\n", kFn,
             job->id().c_str());
    {
      std::lock_guard<std::mutex> g(g_resumed_lock);
      // Entered before the exit is started: the thread may fail at once, and endMetricJob must
      // already find the id to send the mail.
      g_resumed.insert(job->id().c_str());
    }
    string text;
    // A nonzero result means no thread took the job over, so it is ended here; otherwise
    // metricProcess does that if it fails.
    if (processClusterMetric(j, text) != 0) endMetricJob(j, text);
    j->rel_jobRef(kFn);
  }
}
