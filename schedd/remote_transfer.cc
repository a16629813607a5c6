// The transfer base, and the forward of a job to an outbound queue daemon
// of this cluster (138). docs/multicluster.md, "Jobs between clusters".
#include "schedd/remote_transfer.h"

#include <rpc/xdr.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "schedd/lm_daemon.h"
#include "schedd/remote_return.h"
#include "schedd/remote_road.h"
#include "schedd/schedd_job.h"
#include "schedd/spool_names.h"
#include "schedd/stop_points.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"
#include "vdapi/transfer/users_jcf.h"

namespace {

// Carries a job from this queue daemon to another: a base with the retry, doubt and clean-up
// rules, and the forward built on it. A forward runs do_command for one attempt. Status 0 asks for
// another try, which reInit decides, going back to the same machine, on to the next candidate
// through reQueueTx, or giving up. The stored transfer target ties the two together: while it is
// set the receiver may already own the job, so no other candidate is tried. Definite answers end
// in cleanupJob, which treats a moved job differently from an ordinary one.
const char kBaseFn[] = "RemoteJobOutboundTransaction";
const char kForwardFn[] = "ForwardRemoteJobOutboundTransaction";

}  // namespace

// Keeps the order of the hosts but drops the ones that give no VdMachine, so the result can be
// shorter than the list, even empty, and an index into it is not an index into `hosts`. The cast
// yields null both for a failed lookup and for a machine of another type.
std::vector<VdMachine*> vd_schedd::machinesOf(SimpleVector<string>& hosts, const char* fn) {
  std::vector<VdMachine*> out;
  for (int i = 0; i < hosts.size(); ++i) {
    auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(hosts[i].c_str()));
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Could not obtain machine object for host %s.\n", fn, hosts[i].c_str());
      continue;
    }
    out.push_back(m);
  }
  return out;
}

// ---- the base ----

RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(int command, ScheddJob* job,
                                                           const std::vector<VdMachine*>& schedds,
                                                           const string& program)
    : OutboundTransAction(command, SOCK_TYPE_STREAM), schedds_(schedds), schedd_job_(job), program_(program) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestQueueDaemon;
  // Held until the destructor's rel_jobRef, so the job outlives every retry and the backoff
  // thread. A null job_ leaves job_id_ empty and info_ unset here.
  schedd_job_->get_jobRef(kBaseFn);
  job_ = schedd_job_->job();
  if (job_) {
    info_ = job_->clusterInfo();
    job_id_ = job_->id();
  }
  return_command_ = info_ && info_->moving() == 1 ? vd::kCmdMoveJob : vd::kCmdJobArrived;
  // Only the daemon at the move's home remembers the token. An empty move_token_ therefore means
  // an ordinary job or a move begun elsewhere, and moveEnded then answers false without looking
  // further.
  if (info_ && info_->moving() == 1 && vd::nameCompare(info_->moveHome().c_str(), OfficialHostname.c_str()) == 0) {
    move_token_ = info_->cmdNonce();
  }
}

// Delegating makes the copy take its own job reference and read the move token afresh from the
// record. The place in the candidate list and the resumed mark carry over; the attempt count and
// the doubt state do not.
RemoteJobOutboundTransaction::RemoteJobOutboundTransaction(RemoteJobOutboundTransaction& other)
    : RemoteJobOutboundTransaction(other.command(), other.schedd_job_, other.schedds_, other.program_) {
  index_ = other.index_;
  resumed_ = other.resumed_;
}

RemoteJobOutboundTransaction::~RemoteJobOutboundTransaction() { schedd_job_->rel_jobRef(kBaseFn); }

bool RemoteJobOutboundTransaction::inDoubt() const { return job_ && job_->transferTarget().length() > 0; }

// Compares the token taken at construction with the record as it stands now. A cleared record,
// another token, or a phase other than MOVE_MARKED all count as ended, so a second move of the
// same job is not mistaken for the first. clusterInfo() is fetched again under the lock because
// info_ may point at a record since replaced.
bool RemoteJobOutboundTransaction::moveEnded() {
  static const char kFn[] = "bool RemoteJobOutboundTransaction::moveEnded()";
  if (move_token_.length() == 0 || !job_) return false;
  bool ended;
  {
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kRead, kFn, "ScheddJob lock");
    ClusterInfo* info = job_->clusterInfo();
    ended = !info || info->moving() != 1 || info->cmdNonce() != move_token_ || job_->movePhase() != MOVE_MARKED;
  }
  if (ended) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: The move of job %s ended meanwhile; its transfer ends without an outcome.\n",
             kBaseFn, job_id_.c_str());
  }
  return ended;
}

void RemoteJobOutboundTransaction::logText(const char* fn, const string& text) {
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, text.c_str());
}

void RemoteJobOutboundTransaction::tell(int kind, int code, int status, const string& text) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) return;
  d->sendSubmitReturnData(job_, 1, kind, code, status, text);
  // The command that waited for a resumed transfer has probably gone.
  if (resumed_ && kind == 1) d->mailMetricFailure(job_, text);
}

// Writes the target to the job queue before the caller sends the last piece, and returns 0 only
// when memory and disk both hold it. The same host again costs no write.
int RemoteJobOutboundTransaction::storeTarget(const string& host) {
  static const char kFn[] = "int RemoteJobOutboundTransaction::storeTarget(const string&)";
  LmDaemon* d = LmDaemon::theLmDaemon;
  vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
  string before = job_->transferTarget();
  if (before == host) return 0;
  job_->setTransferTarget(host);
  if (!d || d->queueDoor().withJobQueue(kFn, [&](JobQueue& q) { return q.update(*job_); }) < 0) {
    // Memory goes back to what the disk still says; otherwise inDoubt would answer for a target
    // that was never stored.
    job_->setTransferTarget(before);
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot store the target %s of job %s.\n", kFn, host.c_str(), job_id_.c_str());
    return -1;
  }
  return 0;
}

void RemoteJobOutboundTransaction::clearTarget() {
  static const char kFn[] = "void RemoteJobOutboundTransaction::clearTarget()";
  // Spares the queue write in the usual case, where no target was set.
  if (!inDoubt()) return;
  LmDaemon* d = LmDaemon::theLmDaemon;
  vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
  job_->setTransferTarget("");
  // The next doubt starts again at the shortest wait.
  doubt_backoff_ms_ = 0;
  // A failed store leaves the old target on disk: a restart then offers
  // the job to that candidate once more, which answers definitely.
  if (d) d->queueDoor().withJobQueue(kFn, [&](JobQueue& q) { return q.update(*job_); });
}

// The write lock spans encoding and end of record, so the job cannot change halfway through what
// the receiver reads. False means a broken stream, which the forward turns into status 0.
bool RemoteJobOutboundTransaction::writeJob(const char* fn) {
  VdStream& s = *stream();
  vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, fn, "ScheddJob lock");
  s.encode();
  Element* e = job_;
  if (!s.route(e)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to Schedd %s.\n", fn, job_id_.c_str(),
             remote_host_.c_str());
    return false;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", fn);
    return false;
  }
  return true;
}

string RemoteJobOutboundTransaction::commandFilePath() const {
  LmDaemon* d = LmDaemon::theLmDaemon;
  return spool::commandFileName(d ? d->spoolDir() : string(""), job_->queueKey());
}

// 13 picks the text for the executables; every other number gives the one for the job command
// file.
string RemoteJobOutboundTransaction::fileFailureText(int number) const {
  string text;
  string prefix = program_ + ": ";
  if (number == 13) {
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 13,
                 "%s3867-838 The remote Schedd %s cannot receive the executables from the outbound Schedd for job %s.\n",
                 prefix.c_str(), remote_host_.c_str(), job_id_.c_str());
  } else {
    dprintfToBuf(text, D_NOHEADER | D_NLS, 56, 14,
                 "%s3867-839 The remote Schedd %s cannot receive the user's JCF from the outbound Schedd for job %s.\n",
                 prefix.c_str(), remote_host_.c_str(), job_id_.c_str());
  }
  return text;
}

int RemoteJobOutboundTransaction::queueOn(VdMachine* machine) { return vd_schedd::queueMulticluster(this, machine); }

// Thread body for a wait between offers of a job in doubt. It owns the reference reInit took for
// it and must release it on every way out.
void RemoteJobOutboundTransaction::returnAfterBackoff(void* transaction, void* machine) {
  auto* t = static_cast<RemoteJobOutboundTransaction*>(transaction);
  // Splits milliseconds for nanosleep: 1000 gives 1 s and 0 ns. The remainder keeps the nanosecond
  // part below one second, as nanosleep demands. A signal cuts the sleep short and leaves the rest
  // in `wait`, so the loop sleeps only what remains.
  struct timespec wait = {t->doubt_backoff_ms_ / 1000, (t->doubt_backoff_ms_ % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0) {
  }
  if (!t->queueOn(static_cast<VdMachine*>(machine))) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot queue job %s again for %s; it is offered again at the next start.\n",
             kBaseFn, t->job_id_.c_str(), static_cast<VdMachine*>(machine)->name().c_str());
  }
  t->rel_ref(kBaseFn);
}

// Decides what follows a failed attempt: 1 tries the same machine again, 2 means the transaction
// was queued anew or waits on its backoff thread, 0 means it is over. A job in doubt never reaches
// the give-up below, however many attempts it takes.
int RemoteJobOutboundTransaction::reInit(int) {
  attempts_ += 1;
  if (inDoubt()) {
    VdMachine* target = static_cast<VdMachine*>(machine());
    // Told once, after the limit is passed, and with status 0, since the job has not failed: it
    // stays here and keeps being offered.
    if (attempts_ > limit_ && !doubt_told_) {
      doubt_told_ = true;
      string text = string::format(
          "Job %s: inbound Schedd %s stopped answering after it was sent the job; the job is kept here and offered "
          "to it again until it answers.\n",
          job_id_.c_str(), target ? target->name().c_str() : job_->transferTarget().c_str());
      logText(kBaseFn, text);
      if (LmDaemon* d = LmDaemon::theLmDaemon) d->sendSubmitReturnData(job_, 1, 0, return_command_, 0, text);
    }
    // Off the head of the queue between tries: what waits behind it for
    // the same host goes on.
    doubt_backoff_ms_ = doubt_backoff_ms_ == 0 ? 1000
                        : doubt_backoff_ms_ >= kDoubtBackoffLimitMs / 2 ? kDoubtBackoffLimitMs
                                                                      : doubt_backoff_ms_ * 2;
    if (target) {
      // Taken before the thread starts, because the thread may finish and release it before start
      // returns. A queued start still runs the body later, so it counts as started; any other
      // failure gives the reference back and falls through to a plain retry.
      get_ref(kBaseFn);
      int rc = Thread::start(Thread::default_attrs, returnAfterBackoff, this, target, 0, "transferBackoff");
      if (rc >= 0 || rc == Thread::kQueued) return 2;
      rel_ref(kBaseFn);
    }
    return 1;
  }
  // With limit_ at 3, three calls return 1 and the fourth moves on to the next candidate, where
  // reQueueTx sets the count back to 0.
  if (attempts_ <= limit_) return 1;
  const char* host =
      index_ < static_cast<int>(schedds_.size()) && schedds_[index_] ? schedds_[index_]->name().c_str() : "";
  dprintfx(D_ALWAYS, "(MUSTER) RemoteJobOutboundTransaction: Failed to send remote job %s to Schedd on %s, %d times.\n",
           job_id_.c_str(), host, attempts_);
  // Nonzero means another candidate took the transaction. Only when the list is used up is the
  // command told and the job ended.
  int rc = reQueueTx();
  if (rc != 0) return rc;
  message_ = "";
  string prefix = program_ + ": ";
  dprintfToBuf(message_, D_NOHEADER | D_NLS, 56, 12, "%s3867-837 The job %s failed to connect to the remote Schedd.\n",
               prefix.c_str(), job_id_.c_str());
  logText(kBaseFn, message_);
  tell(1, return_command_, -2, message_);
  cleanupJob(-1);
  return 0;
}

// Ends this daemon's part in the job: rc 0 for handed over, anything else for refused or given up.
// For a job that is not moving rc makes no difference, as the copy here is removed either way.
void RemoteJobOutboundTransaction::cleanupJob(int rc) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || !job_) return;
  // The record as it is now: a move's ending replaces it.
  ClusterInfo* info = job_->clusterInfo();
  bool moved = info && info->moving() == 1;
  const string& homeHost = moved && info->moveHome().length() > 0 ? info->moveHome() : job_->holderHost();
  bool home = vd::nameCompare(OfficialHostname.c_str(), homeHost.c_str()) == 0;
  // A moved job's copy at its home is ended by the move itself, under the
  // move token the transfer set out with: a refusal or a give-up undoes
  // the marks and releases it; the target's final answer ends it taken
  // over; a forward hands it to the outbound queue daemon, whose 144 ends
  // it. A move that ended meanwhile (its record put back) is left alone:
  // each ending does nothing for another token.
  if (move_token_.length() > 0 || (moved && home)) {
    // The token from construction comes first, so an ending that arrives late names the move it
    // belongs to. When it is empty, `moved` must be true, and info is then not null.
    const string token = move_token_.length() > 0 ? move_token_ : info->cmdNonce();
    if (rc != 0)
      d->moveFailed(job_id_, token);
    else if (command() == vd::kCmdForwardRemoteJob)
      d->moveForwarded(job_id_, token);
    else
      d->moveTakenOver(job_id_, token);
    return;
  }
  // A moving job whose home is elsewhere: this daemon holds only a forwarded copy, which has an
  // ending of its own.
  if (moved) {
    d->endForwardedMove(schedd_job_, rc == 0 ? 0 : -1);
    return;
  }
  d->clearSpoolDirectory(job_);
  d->terminateJob(job_, 0, true);
}

// ---- the forward, 138 ----

ForwardRemoteJobOutboundTransaction::ForwardRemoteJobOutboundTransaction(ScheddJob* job,
                                                                         const std::vector<VdMachine*>& schedds,
                                                                         const string& program)
    : RemoteJobOutboundTransaction(vd::kCmdForwardRemoteJob, job, schedds, program) {}

// For definite failures. Status 1 keeps the base from retrying, so the remaining candidates are
// not tried; the command is told before cleanupJob ends the job.
void ForwardRemoteJobOutboundTransaction::giveUp() {
  message_ = "";
  dprintfToBuf(message_, D_NOHEADER | D_NLS, 2, 183, "%1$s: 3861-374 Error occured processing remote job %2$s.\n",
               program_.c_str(), job_id_.c_str());
  logText(kForwardFn, message_);
  tell(1, -1, -1, message_);
  cleanupJob(-1);
  setStatus(1);
}

void ForwardRemoteJobOutboundTransaction::do_command() {
  using namespace vd_schedd::stop_point;
  LmDaemon* d = LmDaemon::theLmDaemon;
  remote_host_ = machine() ? machine()->name() : string("");
  dprintfx(D_SCHEDD | D_MUSTER, "(MUSTER) ForwardRemoteJobOutboundTransaction: Job %s queued to Schedd %s.\n",
           job_id_.c_str(), remote_host_.c_str());
  // Checked before anything is sent, so a move undone while this transfer sat in the queue does
  // not leave a second copy at the receiver. Status 1 ends it quietly, with no clean-up.
  if (moveEnded()) {
    setStatus(1);
    return;
  }
  VdStream& s = *stream();
  if (!d || !writeJob(kForwardFn)) {
    setStatus(0);
    return;
  }
  int ack = 1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s from "
             "Schedd.\n", job_id_.c_str());
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(kForwardFirstAckRead);
  // An earlier attempt got through and only its answer was lost, so this counts as success and
  // ends like a final acknowledgement of 1.
  if (ack == 7) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Schedd %s took job %s over before.\n", kForwardFn, remote_host_.c_str(),
             job_id_.c_str());
    cleanupJob(0);
    return;
  }
  if (ack != 1) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Received ack %d indicating an error from the "
             "Schedd.\n", ack);
    giveUp();
    return;
  }
  // It holds nothing of the job: a stored target is settled.
  clearTarget();
  if (d->sendExecutablesFromSpool(job_, s) < 0) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error routing executables.\n");
    giveUp();
    return;
  }
  s.encode();
  int flag = 1;
  // A failure between the first acknowledgement and the stored target ends the job here through
  // giveUp; it is not retried.
  if (!xdr_int(s.xdrs(), &flag)) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending users JCF status to Schedd %s.\n",
             remote_host_.c_str());
    giveUp();
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Error sending endofrecord.\n");
    giveUp();
    return;
  }
  // From here the receiver may make the job its own.
  if (storeTarget(remote_host_) != 0) {
    giveUp();
    return;
  }
  vd_schedd::stopAt(kForwardTargetStored);
  dprintfx(D_MUSTER, "%s: Sending the user's JCF.\n", kForwardFn);
  string path = commandFilePath();
  dprintfx(D_FULLDEBUG, "(MUSTER) %s: fname =%s\n", kForwardFn, path.c_str());
  if (sendUsersJCF(path, &s) < 0) {
    struct stat st;
    // Tells a broken stream from a missing file. With the file present the target stays set and
    // the next offer settles it.
    if (stat(path.c_str(), &st) == 0) {
      // The file is there: the stream broke. The job may have come whole.
      setStatus(0);
      return;
    }
    // Without the file the job cannot have arrived whole, so the doubt is lifted and the failure
    // is final.
    clearTarget();
    message_ = fileFailureText(14);
    logText(kForwardFn, message_);
    tell(1, -1, -1, message_);
    cleanupJob(-1);
    return;
  }
  vd_schedd::stopAt(kForwardCommandFileSent);
  // The target stays stored. On the next offer the receiver answers 7 if it took the job, which
  // ends it here, or 1 if it holds nothing, which clears the target and sends everything again.
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Cannot receive acknowledgement for job %s "
             "executables from remote inbound Schedd.\n", job_id_.c_str());
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(kForwardFinalAckRead);
  if (ack != 1) {
    dprintfx(D_ALWAYS, "(MUSTER) ForwardRemoteJobOutboundTransaction: Received an ack indicating an error from the "
             "remote inbound Schedd.\n");
    // A refusal is a definite answer, so the target goes before the job is given up.
    clearTarget();
    giveUp();
    return;
  }
  // The outbound queue daemon stored the job and its receipt: it is its.
  cleanupJob(0);
}

// index_ only moves forward, so each candidate gets one turn. This machine is passed over, since a
// forward to itself would lead nowhere. 0 means the list is used up.
int ForwardRemoteJobOutboundTransaction::reQueueTx() {
  Machine* own = Machine::find_machine(OfficialHostname.c_str());
  for (index_ += 1; index_ < static_cast<int>(schedds_.size()); index_ += 1) {
    if (schedds_[index_] == own) continue;
    attempts_ = 0;
    if (queueOn(schedds_[index_])) return 2;
  }
  return 0;
}

// Receiving side of the forward: the job is taken in by the same routine that handles a
// submission, and a result of 0 from it, or no daemon, becomes status 0.
void ForwardRemoteJobInboundTransaction::do_command() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d || d->jobArrivedFromSubmit(*stream_) == 0) setStatus(0);
}
