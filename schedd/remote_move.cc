#include "schedd/remote_move.h"

#include <time.h>

#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/remote_return.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/stop_points.h"
#include "schedd/tree_lock.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

using vd_schedd::stopAt;
namespace stop_point = vd_schedd::stop_point;

namespace {

const char kMoveFn[] = "MoveJobInboundTransaction::do_command";
const char kRemoveFn[] = "RemoveMovedJobInboundTransaction::do_command";
const char kMoveProgram[] = "vdmovejob";
const char kCanceller[] = "vandl";

// The job's write lock and, in step-list order, every step's: the order
// the job's readers take them in. Steps without a record are left out.
class LockedJob {
 public:
  LockedJob(LmDaemon* d, ScheddJob* record, const char* fn) : record_(record), fn_(fn) {
    vd::valueLock(record_->jobLock, vd::LockMode::kWrite, fn_, "ScheddJob lock");
    LmJob* job = record_->job();
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job ? job->firstStep(cursor) : nullptr; s; s = job->nextStep(cursor)) {
      ScheddStep* r = d->findStep(s, fn_);
      if (!r) continue;
      vd::valueLock(r->stepLock, vd::LockMode::kWrite, fn_, "ScheddStep lock");
      steps_.push_back(r);
    }
  }
  ~LockedJob() {
    for (ScheddStep* r : steps_) {
      vd::valueUnlock(r->stepLock, fn_, "ScheddStep lock");
      r->rel_stepRef(fn_);
    }
    vd::valueUnlock(record_->jobLock, fn_, "ScheddJob lock");
  }
  const std::vector<ScheddStep*>& steps() const { return steps_; }

 private:
  ScheddJob* record_;
  const char* fn_;
  std::vector<ScheddStep*> steps_;
};

// True when every step carries the move's mark.
bool allMarked(LmJob* job) {
  UiLink<JobStep>* cursor = nullptr;
  int n = 0;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor), ++n) {
    if ((s->flags() & MOVE_JOB_HOLD) == 0) return false;
  }
  return n > 0;
}

// Whether `job` moves under `token` and its move has not ended here.
bool movingUnder(LmJob* job, const string& token) {
  ClusterInfo* info = job->clusterInfo();
  return info && info->moving() == 1 && token.length() > 0 && info->cmdNonce() == token && allMarked(job) &&
         (job->movePhase() == MOVE_MARKED || job->movePhase() == MOVE_FORWARDED);
}

int storeJob(LmDaemon* d, LmJob* job, const char* fn) {
  return d->queueDoor().withJobQueue(fn, [&](JobQueue& q) { return q.update(*job); });
}

// Writes the mark into memory (the caller stores it): each step's word
// saved, then marked; the record rewritten for the target, a new one for
// a job without one; the snapshot of what the failure ending restores.
void markMove(LmJob* job, VdMoveJobParms& request, const string& transferToken) {
  RemoteCmdParms* route = request.remoteCmdParms();
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    s->stepVars().setSavedFlags(static_cast<int>(s->flags()));
    s->setFlags(s->flags() | MOVE_JOB_HOLD);
  }
  ClusterInfo* info = job->clusterInfo();
  int snapshotFlags = 0;
  if (info) {
    snapshotFlags |= MOVE_HAD_RECORD;
    job->setMoveSnapshot(info->copyRecord());
  } else {
    job->setMoveSnapshot(nullptr);
    info = new ClusterInfo();
    info->submittingUser() = job->credential() ? job->credential()->userName() : string("");
    info->submittingCluster() = route->origClusterName();
    info->scheddHistory().insert(job->scheddHost());
    info->jobidSchedd() = job->scheddHost();
    job->setClusterInfo(info);
  }
  if (job->submittingCredential()) {
    snapshotFlags |= MOVE_HAD_SUBMITTING_CREDENTIAL;
  } else {
    // The target maps its owner from the submitting credential; the job
    // keeps running here as its own user should the move fail.
    job->setSubmittingCredential(job->credential());
  }
  string& target = route->remoteClusterName();
  info->requestedClusters().clear();
  info->requestedClusters().insert(target);
  info->requestedCluster() = target;
  info->sendingCluster() = route->origClusterName();
  info->schedulingCluster() = target;
  info->cmdCluster() = route->origClusterName();
  info->cmdHost() = route->origHostName();
  info->setCmdPort(route->socketPort());
  info->cmdNonce() = route->returnNonce();
  info->setMetricRequest(0);
  info->setMoving(1);
  info->transferToken() = transferToken;
  info->moveHome() = OfficialHostname;
  job->setMovePhase(MOVE_MARKED);
  job->setMoveSnapshotFlags(snapshotFlags);
}

// Undoes markMove in memory: each step loses the mark alone (a hold set
// meanwhile stays), the record and the submitting credential come back as
// the snapshot has them, and the move's own fields go.
void undoMove(LmJob* job) {
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) s->setFlags(s->flags() & ~MOVE_JOB_HOLD);
  int flags = job->moveSnapshotFlags();
  ClusterInfo* saved = job->moveSnapshot();
  ClusterInfo* before = (flags & MOVE_HAD_RECORD) && saved ? saved->copyRecord() : nullptr;
  job->setClusterInfo(before);
  if ((flags & MOVE_HAD_SUBMITTING_CREDENTIAL) == 0) job->setSubmittingCredential(nullptr);
  job->setMovePhase(MOVE_NONE);
  // The job is this queue's again: told to the central manager, never sent.
  job->setTransferState(TRANSFER_NONE);
  job->setTransferTarget("");
  job->setMoveSnapshot(nullptr);
  job->setMoveSnapshotFlags(0);
}

// Why the request cannot be a move from this cluster, or "" when it can.
// Without multicluster processing nothing is refused here: the road fails.
string requestRefusal(VdMoveJobParms& request) {
  RemoteCmdParms* route = request.remoteCmdParms();
  if (route == nullptr) return "it has no route record";
  // Without the token no answer would reach the command.
  if (route->returnNonce().length() == 0) return "it has no return token";
  if (request.jobId().length() == 0) return "it names no job";
  vd::MClusterRef m(true);
  if (m.get() == nullptr) return "";
  if (!isThisMyLocalCluster(route->origClusterName())) return "its origin is not this cluster";
  SimpleVector<string> hosts(0, 5);
  string error;
  if (isThisMyLocalCluster(route->remoteClusterName()) ||
      getRemoteInboundScheddList(route->remoteClusterName(), hosts, error) != 0) {
    return "its target is no other configured cluster";
  }
  return "";
}

void outboundMissing(string& text, int code, const string& cluster) {
  if (code == 3 || code == 4) {
    dprintfToBuf(text, 0x83, 55, 118, "%1$s: 3861-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                 scheddName, cluster.c_str());
  } else {
    dprintfToBuf(text, 0x83, 1, 118, "%1$s: 3861-256 An outbound schedd for cluster \"%2$s\" is not configured.\n",
                 scheddName, cluster.c_str());
  }
}

void handOverError(string& text, const string& id) {
  dprintfToBuf(text, 0x82, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n", kMoveProgram,
               id.c_str());
}

}  // namespace

namespace vd_schedd {

void mailJobOwner(LmDaemon* d, LmJob* job, const string& text) {
  ClusterInfo* info = job->clusterInfo();
  UiLink<JobStep>* cursor = nullptr;
  JobStep* first = job->firstStep(cursor);
  string user, host;
  if (first && first->stepVars().notifyUser().length() > 0) {
    user = first->stepVars().notifyUser();
  } else {
    user = info ? info->submittingUser() : string("");
    if (user.length() == 0 && job->credential()) user = job->credential()->userName();
    host = job->submitHost();
  }
  string subject = job->name();
  string body = text;
  string cluster = info ? info->submittingCluster() : string("");
  d->sendRemoteMail(user, host, subject, body, cluster.length() > 0 ? &cluster : nullptr);
}

void cancelEveryStepByVandl(LmDaemon* d, LmJob* job, bool notRun, const char* fn) {
  std::vector<string> ids;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) ids.push_back(s->id());
  for (const string& sid : ids) {
    ScheddStep* r = d->findStep(sid, fn);
    if (!r) continue;
    vd::valueLock(r->stepLock, vd::LockMode::kWrite, fn, "ScheddStep lock");
    int state = r->step() ? r->step()->state() : STATE_REMOVED;
    // A step whose removal began already (a restart in the middle) is left
    // to it, its note written once.
    if (state != STATE_COMPLETED && state != STATE_REMOVED && state != STATE_REMOVE_PENDING &&
        state != STATE_NOT_RUN) {
      d->noteCancel(r, kCanceller);
      if (notRun) r->setFlag(SSTEP_NOT_TO_RUN);
      d->doJobRemoveCommand(r);
    }
    vd::valueUnlock(r->stepLock, fn, "ScheddStep lock");
    r->rel_stepRef(fn);
  }
}

}  // namespace vd_schedd

// ---- MoveJobCmd 143 ----

void MoveJobInboundTransaction::do_command() {
  VdStream& s = *stream_;
  s.decode();
  Element* e = nullptr;
  VdMoveJobParms* request = nullptr;
  if (Element::route_decode(s, e) && e != nullptr) request = dynamic_cast<VdMoveJobParms*>(e);
  string why = request ? requestRefusal(*request) : string("it does not read");
  if (request == nullptr || why.length() > 0) {
    dprintfx(D_ALWAYS, "MoveJob: Cannot receive command parameters.\n");
    dprintfx(D_ALWAYS, "MoveJob: the request from %s is refused: %s.\n",
             peer() ? peer()->describe().c_str() : "an unknown sender", why.c_str());
    if (e) vd::freeElement(e);
    return;
  }
  s.skiprecord();
  stopAt(stop_point::kMoveRead);
  // The command, not the central manager, learns how the move went.
  status_ = vd::sendAck(s, -1);
  if (!status_) {
    dprintfx(D_ALWAYS, "MoveJob: Error sending ack to central manager.\n");
    vd::freeElement(e);
    return;
  }
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->moveJob(*request);
  vd::freeElement(e);
}

void LmDaemon::answerMove(RemoteCmdParms* route, int kind, int status, const string& text) {
  sendCmdReturnData(route, 1, kind, vd::kCmdMoveJob, status, text);
}

void LmDaemon::moveJob(VdMoveJobParms& request) {
  static const char* const kFn = "void MoveJobInboundTransaction::moveJob()";
  RemoteCmdParms* route = request.remoteCmdParms();
  string id = request.jobId();
  string target = route->remoteClusterName();
  string token = route->returnNonce();
  int status = 0, alreadyMoving = 0;
  string text;
  bool marked = false, repeated = false;
  ScheddJob* record = findJob(id);
  // The road is chosen before anything is written: a move that cannot
  // leave leaves nothing behind.
  bool direct = vd::amIOutboundMachine(OfficialHostname.c_str(), target) != 0;
  VdMachine* first = nullptr;
  if (!record) {
    dprintfToBuf(text, 0x82, 55, 1, "%s: Cannot move job %s because the job was not found.\n", scheddName, id.c_str());
    status = -33;
  } else {
    LmJob* job = record->job();
    LockedJob held(this, record, kFn);
    if (movingUnder(job, token)) {
      // The central manager's retry after a lost -1: the move goes on.
      dprintfx(D_ALWAYS, "MoveJob: job %s already moves under this command's token; the order again is ignored.\n",
               id.c_str());
      repeated = true;
    }
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); s && status == 0 && !repeated; s = job->nextStep(cursor)) {
      if (s->state() != STATE_IDLE) {
        dprintfToBuf(text, 0x82, 55, 2,
                     "%s: 3861-383 Cannot move job %s because step %s is not in an idle state. Current state is %s\n",
                     scheddName, id.c_str(), s->id().c_str(), s->stateName());
        status = -32;
      } else if (s->flags() & MOVE_JOB_HOLD) {
        dprintfToBuf(text, 0x82, 55, 7,
                     "%s: 3861-388 Cannot move job %s because the job is already in the process of being moved.\n",
                     scheddName, id.c_str());
        ++alreadyMoving;
        status = -32;
      }
    }
    if (repeated) status = 1;  // nothing more to check: the move goes on
    if (status == 0 && direct) {
      // A job never comes back into the queue that holds it.
      SimpleVector<string> inbound(0, 5);
      string error;
      if (getRemoteInboundScheddList(target, inbound, error) == 0 && inbound.size() > 0 &&
          vd::nameCompare(inbound[0].c_str(), OfficialHostname.c_str()) == 0) {
        handOverError(text, id);
        status = -1;
      }
    } else if (status == 0) {
      SimpleVector<string> hosts(0, 5);
      int rc = getLocalOutboundScheddList(target, hosts);
      if (rc >= 1 && rc <= 4) {
        outboundMissing(text, rc, target);
        status = -4;
      } else if (rc != 0) {
        status = rc;
      } else if ((first = dynamic_cast<VdMachine*>(Machine::get_machine(hosts[0].c_str()))) == nullptr) {
        outboundMissing(text, 4, target);
        status = -4;
      }
    }
    string transferToken;
    if (status == 0 && ClusterInfo::makeTransferToken(transferToken) != 0) {
      dprintfToBuf(text, 0x82, 55, 3, "%s: Cannot move job %s because update of job queue on %s failed.\n",
                   scheddName, id.c_str(), OfficialHostname.c_str());
      status = -34;
    }
    if (status == 0) {
      markMove(job, request, transferToken);
      if (storeJob(this, job, kFn) < 0) {
        // Memory says what the store says: nothing marked.
        undoMove(job);
        dprintfToBuf(text, 0x82, 55, 3, "%s: Cannot move job %s because update of job queue on %s failed.\n",
                     scheddName, id.c_str(), OfficialHostname.c_str());
        status = -34;
      } else {
        marked = true;
      }
    }
  }
  if (repeated) {
    record->rel_jobRef(kFn);
    return;
  }
  if (marked) {
    stopAt(stop_point::kMoveMarked);
    int rc = direct ? sendRemoteJobOut(record, kMoveProgram) : forwardRemoteJobTo(record, first, kMoveProgram);
    if (rc == 0) {
      if (!direct) {
        dprintfToBuf(text, 0x82, 2, 179, "Job %1$s assigned to local outbound Schedd %2$s.\n", id.c_str(),
                     first->name().c_str());
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, text.c_str());
        answerMove(route, vd::kReturnInfo, 0, text);
      }
      record->rel_jobRef(kFn);
      return;
    }
    handOverError(text, id);
    status = rc;
  }
  if (text.length() > 0) dprintfx(D_ALWAYS, "%s", text.c_str());
  answerMove(route, vd::kReturnError, status, text);
  if (marked) {
    // Marked and stored: the failure ending undoes it and asks for the
    // release.
    moveFailed(id, token);
  } else if (alreadyMoving == 0) {
    holdJob(id, 3);
  }
  if (record) record->rel_jobRef(kFn);
}

// ---- the endings ----

namespace {

// The ending's common part: job `id` found and moving under `token`, the
// change applied and stored under the job's and the steps' write locks.
// The record with its job reference (the caller drops it), or null when
// there was nothing to end (logged).
ScheddJob* endMove(LmDaemon* d, const string& id, const string& token, const char* fn, const char* unstored,
                   void (*change)(LmJob*)) {
  string key = id;
  ScheddJob* record = d->findJob(key);
  if (!record) {
    dprintfx(D_ALWAYS, "%s: Job %s not found.\n", kRemoveFn, id.c_str());
    return nullptr;
  }
  bool moves = false;
  {
    LockedJob held(d, record, fn);
    LmJob* job = record->job();
    moves = movingUnder(job, token);
    if (moves) {
      change(job);
      if (storeJob(d, job, fn) < 0) dprintfx(D_ALWAYS, "%s: Job %s: %s\n", kRemoveFn, id.c_str(), unstored);
    } else {
      dprintfx(D_ALWAYS, "%s: Job %s is not moving under this order's token; nothing is done.\n", kRemoveFn,
               id.c_str());
    }
  }
  if (moves) return record;
  record->rel_jobRef(fn);
  return nullptr;
}

}  // namespace

int LmDaemon::moveTakenOver(const string& id, const string& token) {
  static const char* const kFn = "int LmDaemon::moveTakenOver(const string&, const string&)";
  ScheddJob* record = endMove(this, id, token, kFn, "the move's end could not be stored; it is cancelled all the same.",
                              [](LmJob* job) { job->setMovePhase(MOVE_TAKEN_OVER); });
  if (!record) return 0;
  stopAt(stop_point::kMoveTakenOver);
  finishTakenOver(record);
  record->rel_jobRef(kFn);
  return 1;
}

void LmDaemon::finishTakenOver(ScheddJob* record) {
  static const char* const kFn = "void LmDaemon::finishTakenOver(ScheddJob*)";
  LmJob* job = record->job();
  string id = job->id();
  string requested, here;
  {
    vd::ValueLockGuard g(record->jobLock, vd::LockMode::kRead, kFn, "ScheddJob lock");
    ClusterInfo* info = job->clusterInfo();
    requested = info ? info->requestedCluster() : string("");
    here = info ? info->cmdCluster() : string("");
  }
  string text, line;
  dprintfToBuf(line, 0x82, 20, 1, "\nVandrel Job step: %s\n", id.c_str());
  text += line;
  dprintfToBuf(line, 0x82, 54, 3, "Your job has been moved to cluster %s.\n", requested.c_str());
  text += line;
  dprintfToBuf(line, 0x82, 54, 4, "The job will be cancelled on cluster %s.\n", here.c_str());
  text += line;
  dprintfx(D_MUSTER, "(MUSTER) %s: %s", kRemoveFn, text.c_str());
  // The mail goes before any step lock is taken.
  vd_schedd::mailJobOwner(this, job, text);
  dprintfx(D_MUSTER, "%s: Job %s moved to %s. The job will be cancelled on this cluster.\n", kRemoveFn, id.c_str(),
           requested.c_str());
  vd_schedd::cancelEveryStepByVandl(this, job, false, kFn);
}

int LmDaemon::moveForwarded(const string& id, const string& token) {
  static const char* const kFn = "int LmDaemon::moveForwarded(const string&, const string&)";
  stopAt(stop_point::kMoveForwarded);
  string key = id;
  ScheddJob* record = findJob(key);
  if (!record) return 0;
  bool moves = false;
  {
    LockedJob held(this, record, kFn);
    LmJob* job = record->job();
    moves = movingUnder(job, token) && job->movePhase() == MOVE_MARKED;
    if (moves) {
      job->setMovePhase(MOVE_FORWARDED);
      if (storeJob(this, job, kFn) < 0) {
        // Start-up then forwards it again under the same token, which the
        // outbound queue daemon recognises.
        dprintfx(D_ALWAYS, "%s: Job %s: its forward could not be stored.\n", kFn, id.c_str());
      }
    }
  }
  record->rel_jobRef(kFn);
  return moves ? 1 : 0;
}

int LmDaemon::moveFailed(const string& id, const string& token, const std::function<void()>& beforeRelease) {
  static const char* const kFn = "int LmDaemon::moveFailed(const string&, const string&)";
  ScheddJob* record =
      endMove(this, id, token, kFn, "the undone move could not be stored; the job is released all the same.",
              [](LmJob* job) {
                dprintfx(D_MUSTER, "%s: Remove job failed for job %s. The job will be released from hold.\n",
                         kRemoveFn, job->id().c_str());
                undoMove(job);
              });
  if (!record) return 0;
  if (beforeRelease) beforeRelease();
  holdJob(id, 3);
  record->rel_jobRef(kFn);
  return 1;
}

void LmDaemon::endForwardedMove(ScheddJob* record, int result, bool stored) {
  static const char* const kFn = "void LmDaemon::endForwardedMove(ScheddJob*, int)";
  LmJob* job = record->job();
  string id = job->id();
  string home, token;
  {
    vd::ValueLockGuard g(record->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    ClusterInfo* info = job->clusterInfo();
    home = info ? info->moveHome() : string("");
    token = info ? info->cmdNonce() : string("");
    if (stored) {
      result = job->transferState() == TRANSFER_MOVE_TAKEN_OVER ? 0 : -1;
    } else {
      job->setTransferState(result == 0 ? TRANSFER_MOVE_TAKEN_OVER : TRANSFER_MOVE_GIVEN_UP);
      // Unstored, the outcome still goes to the home; a restart before its
      // answer would send the copy on again under the same transfer token.
      if (storeJob(this, job, kFn) < 0) {
        dprintfx(D_ALWAYS, "%s: Job %s: the outcome of its move could not be stored.\n", kFn, id.c_str());
      }
    }
  }
  stopAt(stop_point::kMoveOutcomeStored);
  dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s %s; its home %s is told.\n", kFn, id.c_str(),
           result == 0 ? "was taken over by its target cluster" : "could not move", home.c_str());
  // The copy goes once the home knows: until then it alone says how the
  // move ended.
  int queued = vd_schedd::queueRemoveMovedJob(home, id, result, token, [this, id] { removeEndedMoveCopy(id); });
  if (!queued) {
    // No road to the home: the copy stays with its outcome, and start-up
    // tells the home again.
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s: its home %s cannot be told now.\n", kFn, id.c_str(), home.c_str());
  }
}

void LmDaemon::removeEndedMoveCopy(const string& id) {
  static const char* const kFn = "void LmDaemon::removeEndedMoveCopy(const string&)";
  string key = id;
  ScheddJob* record = findJob(key);
  if (!record) return;
  LmJob* copy = record->job();
  if (copy && copy->moveOutcomeStored()) {
    clearSpoolDirectory(copy);
    terminateJob(copy, 0, true);
  }
  record->rel_jobRef(kFn);
}

void LmDaemon::resumeMoves() {
  static const char* const kFn = "void LmDaemon::resumeMoves()";
  std::vector<ScheddJob*> moving;
  {
    schedd::TreeLockGuard g(globalScheddTreeLock, vd::LockMode::kRead, kFn);
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      auto* j = static_cast<ScheddJob*>(e);
      if (j->job()->movePhase() == MOVE_NONE) continue;
      j->get_jobRef(kFn);
      moving.push_back(j);
    }
  }
  for (ScheddJob* j : moving) {
    LmJob* job = j->job();
    string id = job->id();
    ClusterInfo* info = job->clusterInfo();
    string token = info ? info->cmdNonce() : string("");
    string target = info ? info->requestedCluster() : string("");
    switch (job->movePhase()) {
      case MOVE_TAKEN_OVER: {
        // The mail goes before the first cancel: a job with a cancelled
        // step had its mail.
        bool begun = false;
        UiLink<JobStep>* cursor = nullptr;
        for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
          begun = begun || s->state() != STATE_IDLE;
        }
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s was taken over by cluster %s; it is cancelled here%s.\n", kFn,
                 id.c_str(), target.c_str(), begun ? " without a second mail" : "");
        if (begun) {
          vd_schedd::cancelEveryStepByVandl(this, job, false, kFn);
        } else {
          finishTakenOver(j);
        }
        break;
      }
      case MOVE_FORWARDED:
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s moves through an outbound queue daemon; its answer is awaited.\n",
                 kFn, id.c_str());
        break;
      default: {
        dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s was marked to move to cluster %s; it goes on its road again.\n", kFn,
                 id.c_str(), target.c_str());
        int rc = -1;
        if (vd::amIOutboundMachine(OfficialHostname.c_str(), target)) {
          rc = sendRemoteJobOut(j, kMoveProgram);
        } else {
          SimpleVector<string> hosts(0, 5);
          VdMachine* m = getLocalOutboundScheddList(target, hosts) == 0
                             ? dynamic_cast<VdMachine*>(Machine::get_machine(hosts[0].c_str()))
                             : nullptr;
          if (m) rc = forwardRemoteJobTo(j, m, kMoveProgram);
        }
        if (rc != 0) {
          string text;
          handOverError(text, id);
          dprintfx(D_ALWAYS, "%s", text.c_str());
          if (info) {
            // The command may still wait: its address is in the record.
            sendSubmitReturnData(job, 1, vd::kReturnError, vd::kCmdMoveJob, rc, text);
          }
          moveFailed(id, token);
        }
        break;
      }
    }
    j->rel_jobRef(kFn);
  }
}

// ---- RemoveMovedJobCmd 144 ----

void RemoveMovedJobInboundTransaction::do_command() {
  dprintfx(D_MUSTER, "%s: Received RemoveMovedJob command.\n", kRemoveFn);
  VdStream& s = *stream_;
  s.decode();
  string id, token;
  int result = -1;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "%s: Error receiving job id.\n", kRemoveFn);
    status_ = vd::sendAck(s, -1);
    return;
  }
  if (!xdr_int(s.xdrs(), &result)) {
    dprintfx(D_ALWAYS, "%s: Error receiving return code.\n", kRemoveFn);
    status_ = vd::sendAck(s, -1);
    return;
  }
  // An order without the move's token names no move: it changes nothing.
  if (!s.route(token)) token = "";
  s.skiprecord();
  LmDaemon* d = LmDaemon::theLmDaemon;
  bool answered = false;
  auto answer = [&] {
    stopAt(stop_point::kMoveEndingStored);
    status_ = vd::sendAck(s, 1);
    answered = true;
  };
  if (d && result == 0) {
    if (d->moveTakenOver(id, token)) answer();
  } else if (d) {
    d->moveFailed(id, token, answer);
  }
  if (!answered) status_ = vd::sendAck(s, 1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: Error sending ack to %s.\n", kRemoveFn, peer() ? peer()->describe().c_str() : "");
  }
}
