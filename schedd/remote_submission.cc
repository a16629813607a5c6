// The remote submission 137: the sender, its local variant and the
// receiver. docs/multicluster.md, "Jobs between clusters".
#include "schedd/remote_submission.h"

#include <sys/stat.h>
#include <time.h>

#include <set>

#include "schedd/lm_daemon.h"
#include "schedd/remote_road.h"
#include "schedd/schedd_job.h"
#include "schedd/stop_points.h"
#include "schedd/user_mapper.h"
#include "schedd/user_proxy_process.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/store/job_queue.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/users_jcf.h"

namespace {

const char kSendFn[] = "SubmitRemoteJobOutboundTransaction";
const char kLocalFn[] = "RemoteOnLocalOutboundTransaction";
const char kRecvFn[] = "RemoteJobInboundTransaction";

// The cursor starts null on each call, so this looks at the head of the list only.
bool hasMachines(Step* s) {
  StepMachineList::Link* cursor = nullptr;
  return s->getFirstMachine(cursor) != nullptr;
}

string invalidText(const string& id, const string& host) {
  string text;
  dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 15, "%s3867-840 A remote job, %s, received by inbound Schedd %s is not valid.\n",
               "", id.c_str(), host.c_str());
  return text;
}

string unresolvedText(const string& prefix, const string& host, const string& id) {
  string text;
  dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 17,
               "%s3867-842 The Schedd %s cannot find the step for the recently arrived job %s in the job tree.\n",
               prefix.c_str(), host.c_str(), id.c_str());
  return text;
}

const char* userOf(Job* job) {
  Credential* c = job->credential();
  return c ? c->userName().c_str() : "";
}

}  // namespace

// Accepts only a job that has never been dispatched and whose step names follow from its own id.
// On success the text behind why is left as it was, so a caller may test that text instead of the
// result.
bool vd_schedd::arrivingStepsValid(Job* job, string* why) {
  if (job->stepCount() == 0) {
    *why = "it has no steps";
    return false;
  }
  string prefix = job->id() + ".";
  std::set<int> numbers;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) {
    // For job "h1.12" the step numbered 3 must be called "h1.12.3". A negative number is refused
    // before the name is compared.
    if (s->number() < 0 || s->id() != prefix + string(s->number())) {
      *why = string("step ") + s->id() + " is not named after the job";
      return false;
    }
    // insert reports false in its second member when the number was already in the set.
    if (!numbers.insert(s->number()).second) {
      *why = string("two steps are named ") + s->id();
      return false;
    }
    if (s->state() != STATE_IDLE || s->prevState() != STATE_IDLE) {
      *why = string("step ") + s->id() + " is not Idle";
      return false;
    }
    if (s->dispatchTime() != 0 || s->dispatchCount() != 0 || hasMachines(s)) {
      *why = string("step ") + s->id() + " carries dispatch data";
      return false;
    }
  }
  return true;
}

// ---- the sender ----

SubmitRemoteJobOutboundTransaction::SubmitRemoteJobOutboundTransaction(ScheddJob* job,
                                                                       const std::vector<VdMachine*>& schedds,
                                                                       const string& program)
    : RemoteJobOutboundTransaction(vd::kCmdRemoteJob, job, schedds, program) {}

// One attempt to hand the job over: record, first ack, executables, job command file, second ack,
// cluster input files, final ack. The order mirrors the receiver's do_command and must change
// there too. Status 0 is set where the connection failed or the answer is unknown, so that the job
// is offered again; a definite outcome goes to cleanupJob instead, with 0 for taken over and -1
// for failed.
void SubmitRemoteJobOutboundTransaction::do_command() {
  using namespace vd_schedd::stop_point;
  LmDaemon* d = LmDaemon::theLmDaemon;
  remote_host_ = machine() ? machine()->name() : string("");
  dprintfx(D_SCHEDD | D_MUSTER, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", kSendFn, job_id_.c_str(),
           remote_host_.c_str());
  // Tested before anything is written, so the receiver sees no part of the job. Status 1 keeps
  // this from counting as a failed attempt.
  if (moveEnded()) {
    setStatus(1);
    return;
  }
  VdStream& s = *stream();
  if (!d || !writeJob(kSendFn)) {
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(kSendRecordSent);
  dprintfx(D_MUSTER, "%s: Receiving first ack.\n", kSendFn);
  int ack = 1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote inbound Schedd.\n", kSendFn,
             job_id_.c_str());
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(kSendFirstAckRead);
  const char* host = remote_host_.c_str();
  const char* id = job_id_.c_str();
  switch (ack) {
    case 1:
      break;
    // The receiver found a receipt with this job's transfer token, which happens when its final
    // ack was lost. No files are sent again.
    case 7:
      // Taken over at an earlier attempt: as good as a final 1.
      dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s took job %s over before.\n", kSendFn, host, id);
      confirmTakenOver();
      cleanupJob(0);
      return;
    case 2:
      dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s received an invalid copy of Job %s.\n", kSendFn, host, id);
      break;
    case 3:
      dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s was unable to insert Job %s into its Schedd BTrees.\n", kSendFn,
               host, id);
      break;
    case 4:
      dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s was unable to find recently arrived job %s in its job tree.\n",
               kSendFn, host, id);
      break;
    case 5:
      dprintfx(D_ALWAYS | D_NLS, 1, 120, "%1$s: 3861-258 Remote Schedd %2$s is not configured as an inbound_hosts for "
               "this cluster.\n", program_.c_str(), host);
      break;
    case 6:
      dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s is in the drained state.\n", kSendFn, host);
      break;
    default:
      break;
  }
  // Codes 2 to 6 and unknown ones all end here. The cases above differ only in what they log.
  if (ack != 1) {
    // A refusal is definite; the receiver told the waiting command.
    clearTarget();
    cleanupJob(-1);
    return;
  }
  // Ack 1 instead of 7 means the receiver holds no receipt for this offer, so a target stored by
  // an earlier attempt no longer says anything about where the job is.
  clearTarget();
  message_ = "";
  dprintfToBuf(message_, D_NOHEADER | D_NLS, 2, 178, "Job %1$s assigned to remote inbound Schedd %2$s.\n", id, host);
  // Kind 0 is a progress message; the command goes on waiting for a final one.
  tell(0, vd::kCmdRemoteJob, 0, message_);
  dprintfx(D_MUSTER, "%s: Sending executables.\n", kSendFn);
  // The target is already cleared and not yet stored again, so this failure needs no clearTarget.
  if (d->sendExecutablesFromSpool(job_, s) < 0) {
    message_ = fileFailureText(13);
    logText(kSendFn, message_);
    tell(1, return_command_, -1, message_);
    cleanupJob(-1);
    return;
  }
  // From here the receiver may make the job its own.
  if (storeTarget(remote_host_) != 0) {
    message_ = fileFailureText(14);
    logText(kSendFn, message_);
    tell(1, return_command_, -1, message_);
    cleanupJob(-1);
    return;
  }
  vd_schedd::stopAt(kSendTargetStored);
  dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", kSendFn);
  string path = commandFilePath();
  if (sendUsersJCF(path, &s) < 0) {
    struct stat st;
    // Tells the two causes of failure apart. A command file that still exists points to the
    // connection, so the job is offered again; one that is gone would fail at each new attempt, so
    // the job is given up.
    if (stat(path.c_str(), &st) == 0) {
      setStatus(0);
      return;
    }
    clearTarget();
    message_ = fileFailureText(14);
    logText(kSendFn, message_);
    tell(1, return_command_, -1, message_);
    cleanupJob(-1);
    return;
  }
  vd_schedd::stopAt(kSendCommandFileSent);
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s executables from remote inbound "
             "Schedd.\n", kSendFn, id);
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(kSendSecondAckRead);
  // The receiver sends its reason to the waiting command itself, so nothing is told from here.
  if (ack == 0) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Received an ack indicating the remote inbound Schedd encountered an error during "
             "routing of data for remote job %s.\n", kSendFn, id);
    clearTarget();
    cleanupJob(-1);
    return;
  }
  dprintfx(D_MUSTER, "%s: Sending cluster input files.\n", kSendFn);
  message_ = "";
  int sent = d->sendClusterInputFiles(job_, s, message_);
  if (sent != 0) {
    if (message_.length() > 0) logText(kSendFn, message_);
    // A broken stream leaves the outcome open and calls for a new offer. An intact one means that
    // only a file failed, and the receiver's last answer can still be read.
    if (UserProxyProcess::transactionStreamFailed(s)) {
      // The stream broke: the files are offered again from record 1.
      setStatus(0);
      return;
    }
    // Both sides are still in step: the receiver's final answer says
    // whether it kept the job all the same.
    if (!vd::receiveAck(s, ack)) {
      setStatus(0);
      return;
    }
    // Done before the ack is examined, since either value settles where the job is.
    clearTarget();
    if (ack == 1) {
      cleanupJob(0);
      return;
    }
    // Without a text of its own the failure was the receiver's, which
    // told the waiting command itself: an empty final answer here would
    // reach it first and hide the reason.
    if (message_.length() > 0) tell(1, return_command_, -1, message_);
    cleanupJob(-1);
    return;
  }
  vd_schedd::stopAt(kSendInputFilesSent);
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive the final acknowledgement for job %s from %s.\n", kSendFn, id,
             host);
    // The receiver may have stored the job already. The stored target is kept, and the next offer
    // is answered with 7 if it did.
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(kSendFinalAckRead);
  if (ack != 1) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Remote Schedd %s refused job %s after its files.\n", kSendFn, host, id);
    clearTarget();
    cleanupJob(-1);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Remote Schedd %s stored job %s.\n", kSendFn, host, id);
  cleanupJob(0);
}

// Sends the waiting command the confirmation after an ack 7. It does nothing for a job without
// cluster information or requested clusters, and the cluster named is the first requested one.
void SubmitRemoteJobOutboundTransaction::confirmTakenOver() {
  // A moved job's confirmation is its move's (cleanupJob).
  ClusterInfo* info = job_->clusterInfo();
  if (!info || info->moving() == 1 || info->requestedClusters().size() == 0) return;
  string text;
  dprintfToBuf(text, 0x82, 2, 177, "Job %1$s has been submitted to cluster \"%2$s\"\n", job_id_.c_str(),
               info->requestedClusters()[0].c_str());
  tell(vd::kReturnConfirmed, return_command_, 0, text);
}

// Moves on to the next machine after the current one has failed; 2 means the job is on its way
// again, 0 that no choice is left. With the list A, this host, B and index_ 0, an ordinary job
// goes to the local variant and B is not tried, while a moved job skips this host and is queued
// for B.
int SubmitRemoteJobOutboundTransaction::reQueueTx() {
  Machine* own = Machine::find_machine(OfficialHostname.c_str());
  // A moved job never joins a queue of the cluster it leaves.
  bool moved = info_ && info_->moving() == 1;
  for (index_ += 1; index_ < static_cast<int>(schedds_.size()); index_ += 1) {
    if (schedds_[index_] == own && moved) continue;
    if (schedds_[index_] == own) {
      // Emptied before the local variant is built from this object, as no further machine is to be
      // tried after this host.
      schedds_.clear();
      index_ = 0;
      auto* local = new RemoteOnLocalOutboundTransaction(*this);
      // Held only across the start. runOnce takes a reference of its own for the thread, so
      // releasing this one leaves a running transaction alive.
      local->get_ref(kSendFn);
      if (local->runOnce() != 0) {
        local->rel_ref(kSendFn);
        return 0;
      }
      local->rel_ref(kSendFn);
      return 2;
    }
    // Each machine starts with a fresh count of attempts.
    attempts_ = 0;
    if (queueOn(schedds_[index_])) return 2;
  }
  return 0;
}

// ---- the local variant ----

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(ScheddJob* job,
                                                                   const std::vector<VdMachine*>& schedds,
                                                                   const string& program)
    : RemoteJobOutboundTransaction(vd::kCmdRemoteJob, job, schedds, program) {}

RemoteOnLocalOutboundTransaction::RemoteOnLocalOutboundTransaction(RemoteJobOutboundTransaction& other)
    : RemoteJobOutboundTransaction(other) {}

// Thread entry. It gives back the reference runOnce took, possibly the last one, so the
// transaction must not be touched afterwards.
void RemoteOnLocalOutboundTransaction::runBody(void* transaction) {
  auto* t = static_cast<RemoteOnLocalOutboundTransaction*>(transaction);
  t->reExecute();
  t->rel_ref(kLocalFn);
}

int RemoteOnLocalOutboundTransaction::runOnce() {
  // Taken before the start, because the thread may finish before Thread::start returns.
  get_ref(kLocalFn);
  int rc = Thread::start(Thread::default_attrs, runBody, this, 0, "RemoteOnLocal");
  // kQueued counts as started: the body will run later and release the reference. Only the other
  // negative results mean that it never runs, and then the reference is released here.
  if (rc < 0 && rc != Thread::kQueued) {
    rel_ref(kLocalFn);
    return -1;
  }
  return 0;
}

// Common end of the refusals in do_command: log, final answer to the waiting command, then cleanup
// with -1. The caller has to return right after it.
void RemoteOnLocalOutboundTransaction::fail(const string& text) {
  logText(kLocalFn, text);
  tell(1, return_command_, -1, text);
  cleanupJob(-1);
}

// Does in this daemon what the receiver does for a job from another cluster: map the user, check
// the user lists, resolve paths, run the user proxy, copy the input files and process the job.
// There is no connection, hence no acks; every refusal after the first checks goes through fail().
void RemoteOnLocalOutboundTransaction::do_command() {
  static const char kFn[] = "void RemoteOnLocalOutboundTransaction::do_command()";
  // Set at the start so that a refusal is not taken for a failed transmission.
  setStatus(1);
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || !job_) return;
  remote_host_ = OfficialHostname;
  if (!info_) {
    fail(invalidText(job_id_, remote_host_));
    return;
  }
  Credential* submitting = job_->submittingCredential();
  string user = submitting ? submitting->userName() : string("");
  string cluster = info_->submittingCluster();
  string mapped, mapperText;
  int mapperResult = 0;
  // Run before the job lock is taken; only its result is used under the lock. Without a configured
  // mapper the result stays 0 and the mapped name empty.
  if (!vd_schedd::userMapperPath().empty()) mapperResult = d->userMapperProcess(user, cluster, mapped, mapperText);
  string refusal;
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    info_->sendingSchedd() = remote_host_;
    // A null result means the user was mapped. Otherwise the text belongs to this method, which
    // copies and deletes it.
    if (string* text = d->mapUserCredential(schedd_job_, mapperResult, mapped, mapperText)) {
      refusal = *text;
      delete text;
    } else if (checkClusterUserExcludeInclude(userOf(job_), message_) != 0) {
      refusal = message_;
    } else {
      info_->scheddHistory().insert(remote_host_);
      schedd_job_->resolvePathNames();
      string why;
      if (!d->clusterFileNamesUsable(job_, why)) refusal = unresolvedText("", remote_host_, job_id_);
    }
  }
  // Under the lock the refusal was only noted; fail() runs after the guard has released it.
  if (refusal.length() > 0) {
    fail(refusal);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Executing vduserproxy to reparse user's JCF.\n", kLocalFn);
  message_ = "";
  UserProxyProcess* proxy = nullptr;
  // No stream is passed, unlike in the receiver, because the input files are copied from this host
  // itself.
  int started = d->startUserProxy(job_, nullptr, message_, &proxy, "-rw");
  // Clears the pointer after the release, so calling it without a proxy does nothing. It is also
  // called when the start failed, in case a proxy was handed out before the failure.
  auto drop = [&] {
    if (proxy) proxy->rel_ref(kLocalFn);
    proxy = nullptr;
  };
  if (started != 0) {
    drop();
    fail(message_);
    return;
  }
  // Text left by a successful start is passed on as progress, and message_ is emptied so that the
  // next step's text is not mixed with it.
  if (message_.length() > 0) {
    tell(0, return_command_, 0, message_);
    message_ = "";
  }
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    dprintfx(D_MUSTER, "(MUSTER) %s: Setting job's scheddHost to %s.\n", kLocalFn, remote_host_.c_str());
    // Names this host as the holder before the files are copied. Both later failures set it back
    // to empty before calling fail().
    job_->setHoldingSchedd(remote_host_);
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Copying local cluster input files.\n", kLocalFn);
  if (d->copyLocalClusterInputFiles(job_, proxy, message_) != 0) {
    drop();
    job_->setHoldingSchedd("");
    fail(message_);
    return;
  }
  drop();
  if (message_.length() > 0) {
    tell(0, return_command_, 0, message_);
    message_ = "";
  }
  // Before the confirmation, which ends the waiting command.
  string assigned;
  dprintfToBuf(assigned, D_NOHEADER | D_NLS, 2, 178, "Job %1$s assigned to remote inbound Schedd %2$s.\n",
               job_id_.c_str(), remote_host_.c_str());
  dprintfx(D_MUSTER, "%s: %s", kLocalFn, assigned.c_str());
  tell(0, -1, 0, assigned);
  string text;
  int accepted;
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    // No receipt is given, since a job handed over inside one daemon is not offered again over a
    // connection. On success cleanupJob is not called: the job stays with this daemon.
    accepted = d->processRemoteJob(schedd_job_, text, nullptr);
  }
  if (accepted != 0) {
    job_->setHoldingSchedd("");
    fail(text);
  }
}

// ---- the receiver ----

bool RemoteJobInboundTransaction::answer(int value) {
  // The result of the send becomes the transaction's status, so a lost ack also shows as a failed
  // transaction.
  status_ = vd::sendAck(*stream_, value);
  return status_ != 0;
}

// Works on job_, which is set only after the job was inserted. Earlier refusals in do_command
// therefore call sendSubmitReturnData with the local job pointer.
void RemoteJobInboundTransaction::tell(int kind, int status, const string& text) {
  if (LmDaemon* d = LmDaemon::theLmDaemon) d->sendSubmitReturnData(job_, 0, kind, return_command_, status, text);
}

// Undoes the arrival once the job has been inserted. It clears both pointers, so a second call
// does nothing, and tell() must run before it because it still needs the job.
void RemoteJobInboundTransaction::remove() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || !job_) return;
  d->clearSpoolDirectory(job_);
  // With a reference held, the job is terminated first and the reference given back after; the
  // other branch serves a job that was inserted but could not be found again.
  if (schedd_job_) {
    d->terminateJob(job_, 0, true);
    schedd_job_->rel_jobRef(kRecvFn);
    schedd_job_ = nullptr;
  } else {
    d->terminateJob(job_, 0);
  }
  job_ = nullptr;
}

// For moments when the sender is waiting for an ack and has no more data under way. The ack goes
// first so that the sender is released before the cleanup.
void RemoteJobInboundTransaction::refuse(int value, const string& text) {
  answer(value);
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRecvFn, text.c_str());
  tell(1, -1, text);
  remove();
}

// Refuses while the sender is still writing file bodies. It reads its second ack only after all of
// them, so the rest is read and dropped to let it get there. The argument from is the number of
// bodies already consumed; a negative value means that nothing is left to read.
void RemoteJobInboundTransaction::refuseReadingOn(const string& text, int from) {
  answer(0);
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRecvFn, text.c_str());
  // The executables, then the job command file.
  int bodies = job_ ? job_->executableCount() + 1 : 0;
  int dropped = 0;
  for (int n = from; n >= 0 && n < bodies; ++n) {
    stream_->decode();
    stream_->skiprecord();
    // A body that cannot be read to its end leaves no known start for the next one, so the loop
    // stops.
    if (!vd::dropBody(*stream_)) break;
    dropped += 1;
  }
  if (from >= 0) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Read and dropped %d of the %d remaining file bodies of job %s.\n", kRecvFn,
             dropped, bodies - from, job_id_.c_str());
  }
  tell(1, -1, text);
  remove();
}

// Separates a refusal from a lost connection. On an intact stream the failure is final and is told
// to both sides; on a broken one the waiting command hears nothing, because the sender's next
// offer may still succeed.
void RemoteJobInboundTransaction::refuseUnlessSenderLeft(const string& text, int from) {
  if (!UserProxyProcess::transactionStreamFailed(*stream_)) {
    refuseReadingOn(text, from);
    return;
  }
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRecvFn, text.c_str());
  dprintfx(D_ALWAYS, "(MUSTER) %s: The sender of job %s left the stream; it offers the job again.\n", kRecvFn,
           job_id_.c_str());
  remove();
  setStatus(0);
}

// Can be called on each way out, as the pointer is cleared with the release.
void RemoteJobInboundTransaction::dropProxy() {
  if (proxy_) proxy_->rel_ref(kRecvFn);
  proxy_ = nullptr;
}

// Receives one offered job and answers up to three times: after the record, after the files and
// their checks, and after the job is stored. Until insertJob succeeds the decoded element is freed
// directly; from then on remove() must be used. Failures are final when an ack or a message
// reports them, while status 0 without an ack makes the sender offer the job again.
void RemoteJobInboundTransaction::do_command() {
  using namespace vd_schedd::stop_point;
  static const char kFn[] = "void RemoteJobInboundTransaction::do_command()";
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) return;
  VdStream& s = *stream_;
  const vd::PeerIdentity* from = peer();
  string peerHost = from ? from->host : string("");
  local_host_ = OfficialHostname;
  dprintfx(D_SCHEDD | D_MUSTER, "(MUSTER) %s: Receiving remote job from %s.\n", kRecvFn, peerHost.c_str());
  s.decode();
  Element* e = nullptr;
  int decoded = Element::route_decode(s, e);
  if (!decoded || !e) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive job from outbound Schedd %s.\n", kRecvFn, peerHost.c_str());
    // A failed decode may still have produced an element, which then has to be freed.
    if (e) vd::freeElement(e);
    return;
  }
  LmJob* job = e->sub_type() == kTypeJob ? dynamic_cast<LmJob*>(e) : nullptr;
  ClusterInfo* info = job ? job->clusterInfo() : nullptr;
  // Covers an element that is no job as well as a job without cluster information. Only with a job
  // is there an address to send the text to.
  if (!info) {
    string text = invalidText(job ? job->id() : string(""), local_host_);
    answer(2);
    dprintfx(D_ALWAYS, "(MUSTER) %s %s", kRecvFn, text.c_str());
    if (job) d->sendSubmitReturnData(job, 0, 1, -1, -1, text);
    vd::freeElement(e);
    return;
  }
  job_id_ = job->id();
  // Taken from the connection's identity, replacing whatever the record said.
  info->sendingSchedd() = peerHost;
  // The command code and the program name decide how the texts to the waiting command are
  // labelled: a moved job answers the move command, others the submission.
  if (info->moving() == 1) {
    return_command_ = vd::kCmdMoveJob;
    program_ = "vdmovejob";
  } else {
    return_command_ = vd::kCmdJobArrived;
  }
  string prefix = program_ + ": ";
  // Taken over before: the same offer once more, after a lost answer.
  string token = info->transferToken();
  // An empty token is never looked up, since it could not tell one offer from another.
  int held = token.length() == 0 ? 0 : d->queueDoor().withJobQueue(kFn, [&](JobQueue& q) { return q.hasReceipt(token); });
  if (held == 1) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s from %s was taken over before.\n", kRecvFn, job_id_.c_str(),
             peerHost.c_str());
    answer(7);
    vd::freeElement(e);
    return;
  }
  // Security: the record's sending cluster must be the one the connection
  // proved, and the peer one of that cluster's outbound queue daemons.
  string why;
  vd::MClusterRef on(true);
  // Evaluated from left to right: multicluster processing on, the peer entitled to speak for the
  // cluster, and this host an inbound machine for it. Only the second test fills why, so the log
  // line below adds the reason only when there is one.
  bool sender = on.get() && vd_schedd::sentByOutboundOf(from, info->sendingCluster(), &why) &&
                vd::amIInboundMachine(local_host_.c_str(), info->sendingCluster());
  if (!sender) {
    // The text names the cluster the connection proved, not the one the record claims.
    string cluster = from ? from->remote_cluster : string("");
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 20,
                 "%s3867-845 The selected inbound Schedd %s is not configured to receive remote jobs from cluster %s.\n",
                 prefix.c_str(), local_host_.c_str(), cluster.c_str());
    answer(5);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s%s%s", kRecvFn, why.c_str(), why.length() ? ": " : "", text.c_str());
    d->sendSubmitReturnData(job, 0, 1, return_command_, -1, text);
    vd::freeElement(e);
    return;
  }
  string requested = info->requestedClusters().size() > 0 ? info->requestedClusters()[0] : string("");
  if (!isThisMyLocalCluster(requested)) {
    why = "its first requested cluster is not this cluster";
  } else if (info->moving() == 1 && (info->cmdNonce().length() == 0 || info->moveHome().length() == 0)) {
    // Without them no confirmation could name the move or reach its home.
    why = "it is being moved without a move token or a home queue daemon";
  } else {
    // The result is not needed: a refusal leaves its reason in why, which is tested next.
    vd_schedd::arrivingStepsValid(job, &why);
  }
  if (why.length() > 0) {
    string text = invalidText(job_id_, local_host_);
    answer(2);
    dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s refused: %s. %s", kRecvFn, job_id_.c_str(), why.c_str(), text.c_str());
    d->sendSubmitReturnData(job, 0, 1, return_command_, -1, text);
    vd::freeElement(e);
    return;
  }
  // The same offer, still being received on another connection: the
  // sender hears nothing and tries again later.
  if (ScheddJob* there = d->findJob(job_id_)) {
    LmJob* other = there->job();
    bool same = other && other->transferState() == TRANSFER_RECEIVING && other->clusterInfo() &&
                other->clusterInfo()->transferToken() == token;
    there->rel_jobRef(kRecvFn);
    if (same) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Job %s from %s is still being received; the connection is closed.\n", kRecvFn,
               job_id_.c_str(), peerHost.c_str());
      vd::freeElement(e);
      // Without an ack the sender's read fails, and it treats that as an attempt to repeat.
      setStatus(0);
      return;
    }
  }
  Credential* submitting = job->submittingCredential();
  string user = submitting ? submitting->userName() : string("");
  string cluster = info->submittingCluster();
  string mapped, mapperText;
  int mapperResult = 0;
  if (!vd_schedd::userMapperPath().empty()) mapperResult = d->userMapperProcess(user, cluster, mapped, mapperText);

  // Never told to the central manager while it is being received.
  job->setTransferState(TRANSFER_RECEIVING);
  job->setTransferTarget("");
  // On failure the element still belongs to this method and is freed here.
  if (d->insertJob(job, 0) != 0) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 16, "%s3867-841 The Schedd cannot insert job %s into the Schedd BTrees.\n",
                 prefix.c_str(), job_id_.c_str());
    answer(3);
    dprintfx(D_ALWAYS, "(MUSTER) %s %s", kRecvFn, text.c_str());
    d->sendSubmitReturnData(job, 0, 1, return_command_, -1, text);
    vd::freeElement(e);
    return;
  }
  job_ = job;
  info_ = info;
  // This reference is kept for the rest of the transfer and released by remove() or at the end of
  // this method.
  schedd_job_ = d->findJob(job_id_);
  if (!schedd_job_) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 18,
                 "%s3867-843 The Schedd cannot find the recently arrived job %s in the job tree. No further processing "
                 "of the job will occur.\n", prefix.c_str(), job_id_.c_str());
    refuse(4, text);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Checking if this Schedd is in the drained state.\n", kRecvFn);
  int drain = d->drainState();
  // Tested after the insertion, so the refusal has to go through refuse(), which also removes the
  // job.
  if (drain == 1 || drain == 2) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 19, "%s3867-844 The selected inbound Schedd %s is in the drained state.\n",
                 prefix.c_str(), local_host_.c_str());
    refuse(6, text);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Sending first ack.\n", kRecvFn);
  if (!answer(1)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kRecvFn,
             job_id_.c_str());
    remove();
    return;
  }
  vd_schedd::stopAt(kRecvFirstAckWritten);
  int key = d->createCluster();
  string fileText;
  dprintfToBuf(fileText, D_NOHEADER | D_NLS, 56, 13,
               "%s3867-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
               prefix.c_str(), local_host_.c_str(), job_id_.c_str());
  // The first ack has gone out and the sender is already writing, so all bodies, from number 0,
  // must be read before it can see the refusal.
  if (key <= 0) {
    refuseReadingOn(fileText, 0);
    return;
  }
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    job->setQueueKey(key);
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Setting the jobqueue_key for job, %s, to %d.\n", kRecvFn, job_id_.c_str(), key);
  SpoolReceipt files;
  dprintfx(D_MUSTER, "(MUSTER) %s: Receiving executables.\n", kRecvFn);
  s.decode();
  s.skiprecord();
  int consumed = 0;
  // consumed tells refuseReadingOn where to go on if the transfer stops partway through the
  // executables.
  if (!d->receiveSubmitExecutables(s, job, files, &consumed)) {
    refuseUnlessSenderLeft(fileText, consumed);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Receiving users JCF.\n", kRecvFn);
  s.decode();
  s.skiprecord();
  // The last body: a failure reads it to its end, and nothing follows.
  bool inStep = true;
  bool jcf = d->receiveSubmitUsersJCF(s, job, files, &inStep) != 0;
  // The spooled files are committed together, after the last one has arrived. If the command file
  // fails, the whole receipt is dropped instead.
  if (jcf) jcf = d->commitSpoolReceipt(files) != 0;
  else d->dropSpoolReceipt(files);
  if (!jcf) {
    string text;
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 14,
                 "%s3867-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                 prefix.c_str(), local_host_.c_str(), job_id_.c_str());
    // The last body, read to its end already: nothing is left to drop.
    refuseUnlessSenderLeft(text, -1);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Calling mapUserCredential.\n", kRecvFn);
  string refusal;
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    if (string* text = d->mapUserCredential(schedd_job_, mapperResult, mapped, mapperText)) {
      refusal = *text;
      delete text;
    } else if (checkClusterUserExcludeInclude(userOf(job), message_) != 0) {
      refusal = message_;
    } else {
      info->scheddHistory().insert(local_host_);
      dprintfx(D_MUSTER, "(MUSTER) %s: Calling resolvePathNames.\n", kRecvFn);
      schedd_job_->resolvePathNames();
      string unusable;
      if (!d->clusterFileNamesUsable(job, unusable)) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRecvFn, unusable.c_str());
        refusal = unresolvedText(prefix, local_host_, job_id_);
      }
    }
  }
  if (refusal.length() > 0) {
    // Every file body has been read by now and the sender is waiting for its second ack, so a
    // plain refusal is enough.
    refuse(0, refusal);
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Executing vduserproxy to reparse user's JCF.\n", kRecvFn);
  message_ = "";
  // The proxy is given the stream, and proxy_ may be set even on failure, hence the dropProxy() in
  // that branch.
  if (d->startUserProxy(job, s, message_, &proxy_, "-w") != 0) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Sending ack %d to sender.\n", kRecvFn, 0);
    refuse(0, message_);
    dropProxy();
    return;
  }
  if (message_.length() > 0) {
    tell(0, 0, message_);
    message_ = "";
  }
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    dprintfx(D_MUSTER, "(MUSTER) %s: Setting job's scheddHost to %s.\n", kRecvFn, local_host_.c_str());
    job->setHoldingSchedd(local_host_);
  }
  dprintfx(D_MUSTER, "(MUSTER) %s: Sending second ack.\n", kRecvFn);
  if (!answer(1)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kRecvFn,
             job_id_.c_str());
    remove();
    dropProxy();
    return;
  }
  vd_schedd::stopAt(kRecvSecondAckWritten);
  dprintfx(D_MUSTER, "(MUSTER) %s: Receiving cluster input files.\n", kRecvFn);
  // The proxy is needed only for this step and is released whether or not the files arrived.
  int received = d->receiveClusterInputFiles(job, proxy_, s, message_);
  dropProxy();
  if (received != 0) {
    if (message_.length() > 0) dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kRecvFn, message_.c_str());
    bool broken = UserProxyProcess::transactionStreamFailed(s);
    // On an intact stream the sender is waiting for a last ack and gets 0. On a broken one the job
    // is removed quietly and status 0 is set, in line with the new offer the sender will make.
    if (!broken) {
      // Without a text of its own the failure was the sender's (its file
      // could not be read), and the sender tells the waiting command.
      if (message_.length() > 0) tell(1, -1, message_);
      answer(0);
    }
    remove();
    if (broken) setStatus(0);
    return;
  }
  if (message_.length() > 0) tell(0, 0, message_);
  // Passed to processRemoteJob together with the job. The token is the key by which a repeated
  // offer is recognised at the start of this method and answered with 7.
  JobQueue::Receipt receipt;
  receipt.token = token;
  receipt.jobId = job_id_;
  receipt.sender = peerHost;
  receipt.time = static_cast<long long>(time(nullptr));
  string text;
  int accepted;
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
    accepted = d->processRemoteJob(schedd_job_, text, &receipt);
  }
  // The sender is waiting for its final ack here, so the 0 from refuse() tells it that the job was
  // not kept.
  if (accepted != 0) {
    refuse(0, text);
    return;
  }
  vd_schedd::stopAt(kRecvStored);
  if (!answer(1)) {
    // Stored with its receipt: the sender's next offer gets 7.
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot send the final acknowledgement for job %s to %s.\n", kRecvFn,
             job_id_.c_str(), peerHost.c_str());
  } else {
    vd_schedd::stopAt(kRecvFinalAckWritten);
  }
  // Only the reference is released; the job itself stays in this daemon, even when the final ack
  // could not be sent.
  schedd_job_->rel_jobRef(kRecvFn);
  schedd_job_ = nullptr;
}
