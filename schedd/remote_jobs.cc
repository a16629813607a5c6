// Jobs between clusters, the queue daemon's own part: the road a job to
// send takes (sent from here when this daemon is an outbound host for its
// destination, forwarded to one otherwise), the executables by index, the
// acceptance of a received job into this queue, and the transfers resumed
// at start-up. docs/multicluster.md, "Jobs between clusters".
#include <sys/stat.h>
#include <fcntl.h>
#include <libgen.h>

#include <cerrno>
#include <cstring>

#include <memory>
#include <vector>

#include "schedd/job_arrival_transactions.h"
#include "schedd/lm_daemon.h"
#include "schedd/remote_road.h"
#include "schedd/remote_submission.h"
#include "schedd/remote_transfer.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/spool_names.h"
#include "schedd/tree_lock.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/transfer/net_file.h"

namespace {

// Caller names for the lock traces, references and log lines below. holdToSend traces under
// sendRemoteJob's name and forwardRemoteJob under sendJobOnItsRoad's, so a trace shows the road
// and not the helper.
const char kSendFn[] = "int LmDaemon::sendRemoteJob(ScheddJob*, const char*)";
const char kExecFn[] = "int LmDaemon::sendExecutablesFromSpool(Job*, VdStream&)";
const char kProcessFn[] = "int LmDaemon::processRemoteJob(ScheddJob*, string&)";
const char kRoadFn[] = "int LmDaemon::sendJobOnItsRoad(ScheddJob*, const char*, string&)";
const char kResumeFn[] = "void LmDaemon::resumeTransfers()";

}  // namespace

// Marks the job as waiting to be sent and stores it with a transfer token before anything leaves,
// so the mark is in the queue file if the daemon stops midway. Returns 0 when that holds and -1
// when it could not be stored. The job must have a cluster record. The job lock is taken for write
// here, and neither caller holds it at that point.
int LmDaemon::holdToSend(ScheddJob* record) {
  LmJob* job = record->job();
  ClusterInfo* info = job->clusterInfo();
  vd::ValueLockGuard g(record->jobLock, vd::LockMode::kWrite, kSendFn, "ScheddJob lock");
  int state = job->transferState();
  string token = info->transferToken();
  // A job sent again, as after a restart, is already marked and needs no second store. An existing
  // token is kept in the code below too; only an empty one is filled, so the job keeps one token
  // over repeated attempts.
  if (state == TRANSFER_TO_SEND && token.length() > 0) return 0;
  job->setTransferState(TRANSFER_TO_SEND);
  if (token.length() == 0 && ClusterInfo::makeTransferToken(info->transferToken()) != 0) {
    job->setTransferState(state);
    return -1;
  }
  // The door lock is taken while the job lock is held, and code that needs both must keep that
  // order. A closed queue also gives -1; the old state and token are then put back, so memory does
  // not claim a store that failed.
  if (door_.withJobQueue(kSendFn, [&](JobQueue& q) { return q.update(*job); }) < 0) {
    job->setTransferState(state);
    info->transferToken() = token;
    return -1;
  }
  return 0;
}

// Returns 0 when the transfer is queued or was started here, otherwise 1 or the code of the host
// lookup, such as -4. `failure` may be null. It is filled only on paths that have sent the
// submitter the same text, so a failure that leaves it empty still has to be reported by the
// caller.
int LmDaemon::sendRemoteJob(ScheddJob* record, const char* program, string* failure) {
  LmJob* job = record->job();
  ClusterInfo* info = job->clusterInfo();
  if (!info || info->requestedClusters().size() == 0) {
    string text;
    dprintfToBuf(text, D_NOHEADER, "%s: Internal error, job does not have a clusterInfo object.  Cannot process it as a "
                 "remote job.\n", program);
    dprintfx(D_ALWAYS, "(MUSTER)sendRemoteJob: %s", text.c_str());
    return 1;
  }
  string dest = info->requestedClusters()[0];
  dprintfx(D_MUSTER, "(MUSTER)Received request to send job to cluster %s\n", dest.c_str());
  {
    vd::ValueLockGuard g(record->jobLock, vd::LockMode::kWrite, kSendFn, "ScheddJob lock");
    Vector<string>& out = info->outboundSchedds();
    bool listed = false;
    // A job may pass here more than once, as when it is resumed; the search keeps this host from
    // being listed twice.
    for (int i = 0; i < out.size() && !listed; i++) listed = out[i] == OfficialHostname;
    if (!listed) out.insert(OfficialHostname);
    // The sender speaks for this cluster (the receiver checks it against
    // the connection).
    info->sendingCluster() = vd::localClusterName();
  }
  // Called after the block above has ended, because holdToSend takes the job lock itself.
  if (holdToSend(record) != 0) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 2, 182, "%1$s: 3861-373 Failure storing job %2$s in JobQueue.\n", program,
                 job->id().c_str());
    sendSubmitReturnData(job, 1, 1, -1, -1, text);
    if (failure) *failure = text;
    return 1;
  }
  SimpleVector<string> hosts(0, 5);
  string error;
  int rc = getRemoteInboundScheddList(dest, hosts, error);
  std::vector<VdMachine*> schedds;
  if (rc == 0) schedds = vd_schedd::machinesOf(hosts, kSendFn);
  if (rc == 0 && schedds.empty()) {
    // A cluster that names no inbound host, or none with a machine here.
    error = string::format("No queue daemons are configured for cluster \"%s\".\n", dest.c_str());
    rc = -4;
  }
  // Past this test `schedds` has at least one entry, which the uses of schedds[0] below rely on.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kSendFn, error.c_str());
    sendSubmitReturnData(job, 1, 1, -1, -4, error);
    if (failure) *failure = error;
    return rc;
  }
  Machine* own = Machine::find_machine(OfficialHostname.c_str());
  bool moved = info->moving() == 1;
  if (moved && schedds[0] == own) {
    // A moved job never joins a queue of the cluster it leaves: the move
    // fails before the hand-over.
    string text;
    dprintfToBuf(text, 0x82, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n", program,
                 job->id().c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: the first inbound queue daemon of cluster %s is this one. %s", kSendFn,
             dest.c_str(), text.c_str());
    sendSubmitReturnData(job, 1, 1, -1, -1, text);
    if (failure) *failure = text;
    return 1;
  }
  // Told before the transfer can answer, so the texts come in order. A
  // forwarded move's home named this daemon already.
  bool forwardedMove = moved && vd::nameCompare(info->moveHome().c_str(), OfficialHostname.c_str()) != 0;
  if (!forwardedMove) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 2, 179, "Job %1$s assigned to local outbound Schedd %2$s.\n",
                 job->id().c_str(), OfficialHostname.c_str());
    sendSubmitReturnData(job, 1, 0, -1, 0, text);
  }
  // Only the first candidate is compared, since the transfer starts with it. If the inbound hosts
  // are this one and b, the job is taken over locally; if they are b and this one, it is queued
  // for b.
  if (schedds[0] == own) {
    // No machines are passed because no connection is needed. The transaction runs on the calling
    // thread, so its result is known on return, unlike that of the queued transfer below.
    auto* t = new RemoteOnLocalOutboundTransaction(record, std::vector<VdMachine*>(), program);
    t->get_ref(kSendFn);
    int started = t->runOnce();
    t->rel_ref(kSendFn);
    return started == 0 ? 0 : 1;
  }
  // The transaction gets the whole candidate list, though it is queued for the first. A result of
  // 0 then means queued, not delivered.
  auto* t = new SubmitRemoteJobOutboundTransaction(record, schedds, program);
  t->get_ref(kSendFn);
  int queued = vd_schedd::queueMulticluster(t, schedds[0]);
  t->rel_ref(kSendFn);
  if (!queued) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot queue job %s for %s.\n", kSendFn, job->id().c_str(),
             schedds[0]->name().c_str());
    return 1;
  }
  return 0;
}

// The empty list is tested first, so a job with nowhere to go is not marked as waiting to be sent.
// Failures return 1 and tell nobody; sendJobOnItsRoad words and sends the text.
int LmDaemon::forwardRemoteJob(ScheddJob* record, const std::vector<VdMachine*>& schedds, const char* program) {
  if (schedds.empty() || holdToSend(record) != 0) return 1;
  {
    vd::ValueLockGuard g(record->jobLock, vd::LockMode::kWrite, kRoadFn, "ScheddJob lock");
    record->job()->clusterInfo()->sendingCluster() = vd::localClusterName();
  }
  auto* t = new ForwardRemoteJobOutboundTransaction(record, schedds, program);
  t->get_ref(kRoadFn);
  int queued = vd_schedd::queueMulticluster(t, schedds[0]);
  t->rel_ref(kRoadFn);
  return queued ? 0 : 1;
}

// Sends the job directly when this host is outbound for its destination, and otherwise through a
// local host that is. Returns 0 or 1. After a 1, `message` holds the text the submitter was sent.
// It must be empty on entry, because an empty text is how a failure nobody has reported is
// recognised.
int LmDaemon::sendJobOnItsRoad(ScheddJob* record, const char* program, string& message) {
  LmJob* job = record->job();
  ClusterInfo* info = job->clusterInfo();
  string dest = info && info->requestedClusters().size() > 0 ? info->requestedClusters()[0] : string("");
  if (vd::amIOutboundMachine(OfficialHostname.c_str(), dest)) {
    if (sendRemoteJob(record, program, &message) == 0) return 0;
    // sendRemoteJob leaves no text when the cluster record is missing, the local transaction fails
    // or the transfer cannot be queued. Those cases get this general text; the others have been
    // sent already and must not be sent twice.
    if (message.length() == 0) {
      dprintfToBuf(message, 0x82, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n", program,
                   job->id().c_str());
      sendSubmitReturnData(job, 1, 1, -1, -1, message);
    }
    return 1;
  }
  SimpleVector<string> hosts(0, 5);
  std::vector<VdMachine*> schedds;
  if (getLocalOutboundScheddList(dest, hosts) == 0) schedds = vd_schedd::machinesOf(hosts, kRoadFn);
  // A failed lookup and a list of hosts without a machine both end here, with one answer.
  if (schedds.empty()) {
    dprintfToBuf(message, 0x83, 1, 118, "%1$s: 3861-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                 program, dest.c_str());
    sendSubmitReturnData(job, 1, 1, -1, -1, message);
    return 1;
  }
  if (forwardRemoteJob(record, schedds, program) != 0) {
    dprintfToBuf(message, 0x82, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n", program,
                 job->id().c_str());
    sendSubmitReturnData(job, 1, 1, -1, -1, message);
    return 1;
  }
  return 0;
}

// Returns 0 when every executable was sent, also when the job has none, and -1 at the first
// failure. What has gone out is not taken back: with three executables and number 1 missing,
// number 0 is already on the stream.
int LmDaemon::sendExecutablesFromSpool(Job* job, VdStream& stream) {
  // Every step's executable lock is shared while the files are read, so
  // no clean-up deletes one meanwhile.
  std::vector<ScheddStep*> steps;
  int result = 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s && result == 0; s = job->nextStep(cursor)) {
    ScheddStep* r = findStep(s, kExecFn);
    if (!r) {
      result = -1;
      break;
    }
    vd::valueLock(r->executableLock, vd::LockMode::kRead, kExecFn, "executable lock");
    // Only steps whose lock was gained are noted, so the release loop at the end undoes just
    // those, even when a later step is not found.
    steps.push_back(r);
  }
  // By index: the receiver names them by their position.
  for (int n = 0; n < job->executableCount() && result == 0; n++) {
    string path = spool::executableName(spool_, job->queueKey(), n);
    std::unique_ptr<FileDesc> file(FileDesc::open(path.c_str(), O_RDONLY));
    if (!file) {
      dprintfx(D_ALWAYS, "sendExecutablesFromSpool: Cannot find executable %s.\n", path.c_str());
      result = -1;
      break;
    }
    stream.encode();
    NetFile net(path, file.get(), &stream);
    if (net.send() < 0) result = -1;
  }
  for (ScheddStep* r : steps) {
    vd::valueUnlock(r->executableLock, kExecFn, "executable lock");
    r->rel_stepRef(kExecFn);
  }
  return result;
}

// Accepts a received job in a fixed order: the class, group and checkpoint checks, the store, the
// confirmation, then the notice to the central manager. A refusal or a failed store returns -1
// with its reason in `message`. Once stored the job belongs to this queue, and the result is 0
// whatever happens to the later messages. `receipt` may be null.
int LmDaemon::processRemoteJob(ScheddJob* record, string& message, const JobQueue::Receipt* receipt) {
  LmJob* job = record->job();
  ClusterInfo* info = job->clusterInfo();
  string id = job->id();
  dprintfx(D_SCHEDD | D_MUSTER, "(MUSTER) processRemoteJob: Checking job %s for submission.\n", id.c_str());
  string local = vd::localClusterName();
  bool moved = info && info->moving() != 0;
  int code = moved ? vd::kCmdMoveJob : vd::kCmdJobArrived;
  const char* program = moved ? "vdmovejob" : "vdsubmit";
  // Each step's class and group: the first refusal answers.
  UiLink<JobStep>* cursor = nullptr;
  // All classes are checked before any group. If step 0 has a refused group and step 1 a refused
  // class, the answer is about the class.
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    if (checkClusterClassExcludeInclude(s->stepVars().jobClass(), message) != 0) return -1;
  }
  cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    if (checkClusterGroupExcludeInclude(s->stepVars().group(), message) != 0) return -1;
  }
  cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    ScheddStep* r = findStep(s, kProcessFn);
    // A step without a record here is passed over, so the saved flags and the checkpoint test do
    // not reach it. For the others findStep gives a reference, which the early return below must
    // release too.
    if (!r) continue;
    StepVars& vars = s->stepVars();
    if (moved) s->setFlags(vars.savedFlags());
    int ckpt = vars.checkpoint();
    Task* master = s->masterTask();
    if ((ckpt == CKPT_YES || ckpt == CKPT_INTERVAL) && master) {
      string exe = master->taskVars().executable();
      if (vars.ckptExecuteDir().length() > 0 && vars.ckptExecDirSrc() == 2) {
        // dirname may write into its argument, so it works on a copy and `exe` stays whole for the
        // stat. For /u/a/prog it yields /u/a; a checkpoint directory of /u/a is then cleared as
        // being the executable's own.
        std::string copy = exe.c_str();
        if (vars.ckptExecuteDir() == string(dirname(copy.data()))) {
          vars.ckptExecuteDir() = "";
          vars.setCkptExecDirSrc(0);
        }
      }
      struct stat st;
      // Must follow the clearing above: a directory just emptied there makes the executable itself
      // subject to this test, while one that differs from the executable's directory skips it.
      if (vars.ckptExecuteDir().length() == 0 && stat(exe.c_str(), &st) != 0) {
        dprintfToBuf(message, 0x83, 1, 26, "%1$s: 3861-034 File %2$s not found.\n", program, exe.c_str());
        r->rel_stepRef(kProcessFn);
        return -1;
      }
    }
    r->rel_stepRef(kProcessFn);
  }
  // The store that makes the job this queue's, with its receipt in the
  // same commit.
  int state = job->transferState();
  job->setTransferState(TRANSFER_HERE);
  job->setTransferTarget("");
  job->setStagingFlags(job->stagingFlags() | STAGING_WRITE_BACK);
  // Stored here, the job's move is over: move flag 1 means a move from
  // this daemon under way. The confirmation keeps the home it names.
  string home = moved ? info->moveHome() : string("");
  if (moved) {
    info->setMoving(0);
    info->moveHome() = "";
  }
  // The receipt goes into the store only when it carries a token; a null receipt or an empty token
  // gives the plain store.
  int stored = door_.withJobQueue(kProcessFn, [&](JobQueue& q) {
    return receipt && receipt->token.length() > 0 ? q.store(*job, 1, *receipt) : q.store(*job, 1);
  });
  if (stored < 0) {
    // errno is saved first, since the setters and log calls that follow may change it before the
    // reason is printed.
    int failure = errno;
    job->setTransferState(state);
    // The home was copied before it was blanked, so the failed store can put the move back as
    // under way.
    if (moved) {
      info->setMoving(1);
      info->moveHome() = home;
    }
    dprintfx(D_ALWAYS, "(MUSTER) processRemoteJob: Cannot store job %s in JobQueue. No further processing will "
             "occur.\n", id.c_str());
    dprintfx(D_ALWAYS, "(MUSTER) processRemoteJob: the store of job %s failed: %s.\n", id.c_str(), strerror(failure));
    dprintfToBuf(message, 0x82, 2, 182, "%1$s: 3861-373 Failure storing job %2$s in JobQueue.\n", program, id.c_str());
    return -1;
  }
  string text;
  dprintfToBuf(text, 0x82, 2, 177, "Job %1$s has been submitted to cluster \"%2$s\"\n", id.c_str(), local.c_str());
  message += text;
  // A moved job confirms to its home, taken from the saved copy because the record's own field is
  // blank by now. Another job with a cluster record answers its submitter, and one without a
  // record has no way back, so it is only logged.
  if (moved) {
    vd::sendMoveConfirmation(job, home, 0, text);
  } else if (info) {
    sendSubmitReturnData(job, 0, vd::kReturnConfirmed, code, 0, text);
  } else {
    dprintfx(D_ALWAYS, "(MUSTER) processRemoteJob: Could not send remote return data \"%s\" to local outbound schedd.\n",
             text.c_str());
  }
  auto* tx = new JobArrivedOutboundTransaction(vd::kCmdJobArrivedCM, record);
  // The queue takes the transaction over only when it accepts it, so a refused one is deleted
  // here. The job stays accepted all the same.
  if (!queueNegotiator(tx)) {
    dprintfx(D_ALWAYS, "JOB_ARRIVED: No central manager is known; job %s reaches it at its resynchronisation.\n",
             id.c_str());
    delete tx;
  }
  addPerf(kPerfSubmitted, job->stepCount());
  context_timer_.wakeup();
  return 0;
}

// Works in two passes. The first picks jobs under the tree lock and takes a reference to each; the
// second sends or ends them with the lock released. The references keep the records valid in
// between, and each path of the second pass releases its own.
void LmDaemon::resumeTransfers() {
  std::vector<ScheddJob*> waiting, ended;
  {
    schedd::TreeLockGuard g(globalScheddTreeLock, vd::LockMode::kRead, kResumeFn);
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      auto* j = static_cast<ScheddJob*>(e);
      LmJob* job = j->job();
      // A forwarded move's copy with its outcome is never sent again: its
      // home is told.
      if (job && job->moveOutcomeStored()) {
        j->get_jobRef(kResumeFn);
        ended.push_back(j);
        continue;
      }
      // A job moving from its home goes on its road with the moves.
      if (!job || !job->heldToSend() || !job->clusterInfo() || job->clusterInfo()->metricRequest() != 0 ||
          job->movePhase() != MOVE_NONE)
        continue;
      j->get_jobRef(kResumeFn);
      waiting.push_back(j);
    }
  }
  for (ScheddJob* j : ended) {
    endForwardedMove(j, 0, true);
    j->rel_jobRef(kResumeFn);
  }
  for (ScheddJob* j : waiting) {
    LmJob* job = j->job();
    ClusterInfo* info = job->clusterInfo();
    string dest = info->requestedClusters().size() > 0 ? info->requestedClusters()[0] : string("");
    string target = job->transferTarget();
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s is sent on again%s%s.\n", kResumeFn, job->id().c_str(),
             target.length() ? " to " : "", target.c_str());
    bool outbound = vd::amIOutboundMachine(OfficialHostname.c_str(), dest) != 0;
    SimpleVector<string> hosts(0, 5);
    string error;
    int rc = outbound ? getRemoteInboundScheddList(dest, hosts, error) : getLocalOutboundScheddList(dest, hosts);
    std::vector<VdMachine*> schedds;
    if (rc == 0) schedds = vd_schedd::machinesOf(hosts, kResumeFn);
    // In doubt: the candidate that may hold it comes first, whatever the
    // configuration says now.
    int index = 0;
    // With candidates a, b, c and target b the index becomes 1 and the list stays as it is. With
    // target d, a known machine that is not listed, d is put in front and the index is 0. This
    // also works when the lookup failed and the list was empty, which leaves d as the only
    // candidate.
    if (target.length() > 0) {
      index = -1;
      for (size_t i = 0; i < schedds.size() && index < 0; i++) {
        if (vd::nameCompare(schedds[i]->name().c_str(), target.c_str()) == 0) index = static_cast<int>(i);
      }
      if (index < 0) {
        if (auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(target.c_str()))) schedds.insert(schedds.begin(), m);
        index = 0;
      }
    }
    if (target.length() == 0 || schedds.empty()) {
      // Not in doubt: the arrival's road from a fresh candidate list; its
      // failures end the job.
      string message;
      // On failure the text is mailed before the spool is cleared and the job ended. The reference
      // is released only after that, so `job` stays valid throughout.
      if (sendJobOnItsRoad(j, "vdsubmit", message) != 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kResumeFn, message.c_str());
        mailMetricFailure(job, message);
        clearSpoolDirectory(job);
        terminateJob(job, 0, true);
      }
      j->rel_jobRef(kResumeFn);
      continue;
    }
    RemoteJobOutboundTransaction* t;
    if (outbound) {
      t = new SubmitRemoteJobOutboundTransaction(j, schedds, "vdsubmit");
    } else {
      t = new ForwardRemoteJobOutboundTransaction(j, schedds, "vdsubmit");
    }
    // Both are set before queueing, because the transaction may start as soon as the queue has it.
    // The index must agree with the machine whose queue is used below.
    t->setResumed();
    t->setIndex(index);
    t->get_ref(kResumeFn);
    // A refusal is only logged: this method leaves the job's stored state alone and goes on with
    // the next one.
    if (!vd_schedd::queueMulticluster(t, schedds[index])) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot queue job %s for %s.\n", kResumeFn, job->id().c_str(),
               schedds[index]->name().c_str());
    }
    t->rel_ref(kResumeFn);
    j->rel_jobRef(kResumeFn);
  }
}
