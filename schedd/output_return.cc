/*
 * Carries a finished job's record and output files from the queue daemon that ran it to one in the
 * submitting cluster, in four turns: record, first acknowledgement, files, final acknowledgement.
 * The sender walks its list of target daemons through index_, which queueToCurrent and reInit move
 * and do_command reads. A status of 0 leaves the job for another attempt, while ended_ keeps later
 * calls from ending it twice. The receiver checks the sender and the submitting user against the
 * decoded record, lets the daemon write the files, acknowledges them and frees the record before
 * it returns.
 */
#include "schedd/output_return.h"

#include <sys/socket.h>

#include <cstring>

#include "schedd/lm_daemon.h"
#include "schedd/remote_road.h"
#include "schedd/schedd_job.h"
#include "schedd/stop_points.h"
#include "schedd/user_proxy_process.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {

constexpr const char* kSendFn = "CopyOutputFilesOutboundTx::do_command";
constexpr const char* kRetryFn = "CopyOutputFilesOutboundTx::reInit";
constexpr const char* kReceiveFn = "CopyOutputFilesInboundTx::do_command";
constexpr const char* kRefFn = "CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob*, SimpleVector<VdMachine*>&)";
constexpr const char* kUnrefFn = "CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx()";
// Shared by the three numbered texts of mailText, where the message set and number follow the
// flags. The refusal text in refused() has no such numbers and is built without D_NLS.
constexpr unsigned long long kMailText = D_ALWAYS | D_NOHEADER | D_NLS;
// Must stay equal to the 58 that CopyOutputFilesInboundTx gives its base class, or the two sides
// no longer speak of the same command.
constexpr int kCopyOutputFilesCmd = 58;

// The conversation cannot go on: the socket is shut down, its descriptor
// left to the connection's owner.
void closeConnection(VdStream& s) {
  // Closing the descriptor here would let its number be reused while the stream still holds it; a
  // shutdown in both directions ends the traffic and leaves the number taken.
  if (s.get_fd() >= 0) ::shutdown(s.get_fd(), SHUT_RDWR);
}

bool multiclusterOn() {
  // Loaded once, so that the null test and the call see the same object even if the pointer is
  // replaced in between. With no cluster object the answer is off.
  VdCluster* c = VdCluster::this_cluster.load();
  return c != nullptr && c->multicluster() != 0;
}

}  // namespace

// ---- the sender ----

CopyOutputFilesOutboundTx::CopyOutputFilesOutboundTx(ScheddJob* job, const std::vector<VdMachine*>& schedds)
    : OutboundTransAction(kCopyOutputFilesCmd, SOCK_TYPE_STREAM),
      schedds_(schedds),
      schedd_job_(job),
      job_(job->job()),
      job_id_(job->job()->id()) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestQueueDaemon;
  // job_ is a plain pointer into the schedd job's record, and the transaction may wait through
  // many attempts before it is destroyed. This reference keeps the record, and so job_, valid
  // until the destructor gives it back.
  schedd_job_->get_jobRef(kRefFn);
  if (ClusterInfo* info = job_->clusterInfo()) submitting_cluster_ = info->submittingCluster();
  own_cluster_ = vd::localClusterName();
}

CopyOutputFilesOutboundTx::~CopyOutputFilesOutboundTx() { schedd_job_->rel_jobRef(kUnrefFn); }

// Leaves index_ on the daemon that took the transaction, so do_command and reInit find their
// target there. Daemons that cannot be queued are skipped for good, without using up attempts.
// When none is left index_ equals the list's size, which is why the other methods test it before
// they index.
int CopyOutputFilesOutboundTx::queueToCurrent() {
  for (; index_ < static_cast<int>(schedds_.size()); ++index_) {
    if (vd_schedd::queueMulticluster(this, schedds_[index_])) return 1;
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot queue the output files of job %s for %s.\n", kSendFn, job_id_.c_str(),
             schedds_[index_]->name().c_str());
  }
  return 0;
}

// Number 9 names only the clusters' side of a failed connection, while 10 and 11 also name
// remote_host_, so do_command must have set that first. A number other than 9 or 10 yields the
// success text 11.
string CopyOutputFilesOutboundTx::mailText(int number) {
  string text;
  if (number == 9) {
    dprintfToBuf(text, kMailText, 54, 9,
                 "The transaction to copy output files for job %s failed to connect to a remote Schedd for cluster "
                 "%s.\n",
                 job_id_.c_str(), submitting_cluster_.c_str());
  } else if (number == 10) {
    dprintfToBuf(text, kMailText, 54, 10,
                 "All output files for job %s have not been copied from cluster %s to cluster %s Schedd %s.\n",
                 job_id_.c_str(), own_cluster_.c_str(), submitting_cluster_.c_str(), remote_host_.c_str());
  } else {
    dprintfToBuf(text, kMailText, 54, 11,
                 "The output files for job %s have been successfully copied from cluster %s to cluster %s Schedd "
                 "%s.\n",
                 job_id_.c_str(), own_cluster_.c_str(), submitting_cluster_.c_str(), remote_host_.c_str());
  }
  return text;
}

// Reads the user and host from the job, so callers mail before they call cleanupJob. Without a
// cluster record the user is empty, and without a daemon object no mail is sent.
void CopyOutputFilesOutboundTx::mailUser(const string& text) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) return;
  ClusterInfo* info = job_->clusterInfo();
  string user = info ? info->submittingUser() : string("");
  string host = job_->submitHost();
  string subject = job_id_;
  string message = text;
  string cluster = submitting_cluster_;
  d->sendRemoteMail(user, host, subject, message, &cluster);
}

// Takes the job's write lock itself, so callers must not hold it; do_command's own guard is
// confined to the routing block for that reason too. The history question is asked before the
// spool is cleared and the job terminated, and its answer is handed to terminateJob.
void CopyOutputFilesOutboundTx::cleanupJob() {
  static const char* const kFn = "void CopyOutputFilesOutboundTx::cleanupJob()";
  LmDaemon* d = LmDaemon::theLmDaemon;
  // With no daemon object ended_ stays false, because nothing has been ended yet.
  if (ended_ || !d) return;
  ended_ = true;
  vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kFn, "ScheddJob lock");
  // The job ran here: its end is written to the history, once.
  int writeHistory = d->historyStillWanted(schedd_job_);
  d->clearSpoolDirectory(job_);
  // This transaction's reference holds the record, which owns the job.
  d->terminateJob(job_, writeHistory, true);
}

// Serves both acknowledgements. The status is not set to 0 here: a refusal is an ending, unlike a
// lost connection, and the same job is not offered to the next daemon.
void CopyOutputFilesOutboundTx::refused() {
  dprintfx(D_ALWAYS,
           "(MUSTER) %s: Received an ack indicating the remote Schedd %s is not able to copy files for job %s.\n",
           kSendFn, remote_host_.c_str(), job_id_.c_str());
  // The output stays here under its running names: the user hears of it.
  string refusal;
  dprintfToBuf(refusal, D_ALWAYS | D_NOHEADER, "The remote Schedd %s refused the output files.\n",
               remote_host_.c_str());
  string text = mailText(10) + refusal;
  dprintfx(D_ALWAYS, "%s: %s", kSendFn, text.c_str());
  mailUser(text);
  cleanupJob();
}

// Each return is one of two kinds. Before the files, and when the final acknowledgement cannot be
// read, setStatus(0) keeps the job for another attempt; a refusal, a failed file exchange and
// success mail the user and call cleanupJob instead.
void CopyOutputFilesOutboundTx::do_command() {
  VdMachine* target = index_ < static_cast<int>(schedds_.size()) ? schedds_[index_] : nullptr;
  // Set anew on each attempt, since reInit may have moved index_ to another daemon; the log lines
  // and mail texts 10 and 11 use this name.
  remote_host_ = target ? target->name() : string("");
  if (ended_) return;
  VdStream& s = *stream();
  dprintfx(D_SCHEDD | D_MUSTER, "(MUSTER) %s: Sending job %s to remote Schedd %s.\n", kSendFn, job_id_.c_str(),
           remote_host_.c_str());
  {
    // Held only while the job is routed.
    vd::ValueLockGuard g(schedd_job_->jobLock, vd::LockMode::kWrite, kSendFn, "ScheddJob lock");
    s.encode();
    Element* e = job_;
    if (!s.route(e)) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending remote job %s to remote Schedd %s.\n", kSendFn, job_id_.c_str(),
               remote_host_.c_str());
      setStatus(0);
      return;
    }
  }
  // The guard has gone out of scope, so a peer that is slow to answer does not keep others from
  // the job's lock while the acknowledgement is awaited.
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending endofrecord.\n", kSendFn);
    setStatus(0);
    return;
  }
  int ack = 1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kSendFn,
             job_id_.c_str(), remote_host_.c_str());
    setStatus(0);
    return;
  }
  // Only 1 opens the file phase. The receiver answers 2 for a record it refuses, which ends up in
  // refused().
  if (ack != 1) {
    refused();
    return;
  }
  // The same object serves later attempts, so text left by an earlier exchange would otherwise
  // turn up in this attempt's mail.
  message_text_ = "";
  LmDaemon* d = LmDaemon::theLmDaemon;
  // A result of 0 means the files went out, and -1 is a failure that leaves the connection open.
  // Other values, such as the -2 used when there is no daemon object, also shut the socket down.
  int rc = d ? d->sendClusterOutputFiles(job_, s, message_text_) : -2;
  if (rc != 0) {
    // Every failed exchange is told: the output stays here, and a file
    // the receiver refused or a read error on either side leaves nobody
    // else to say so.
    string text = mailText(10) + message_text_;
    dprintfx(D_ALWAYS, "%s: %s", kSendFn, text.c_str());
    mailUser(text);
    cleanupJob();
    // The conversation cannot go on.
    if (rc != -1) closeConnection(s);
    return;
  }
  vd_schedd::stopAt(vd_schedd::stop_point::kOutputFilesSent);
  if (!vd::receiveAck(s, ack)) {
    // The files go again on the next attempt.
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive acknowledgement for job %s from remote Schedd %s.\n", kSendFn,
             job_id_.c_str(), remote_host_.c_str());
    // The next attempt repeats the whole exchange from the job record on, even if the receiver had
    // already written the files and only its answer was lost.
    setStatus(0);
    return;
  }
  vd_schedd::stopAt(vd_schedd::stop_point::kOutputFinalAckRead);
  // Here 0 alone counts as a refusal, whereas the first acknowledgement has to be exactly 1.
  if (ack == 0) {
    refused();
    return;
  }
  message_text_ = mailText(11);
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kSendFn, message_text_.c_str());
  mailUser(message_text_);
  cleanupJob();
}

// Counts the attempts on the current daemon. With limit_ 5, calls one to five return 1; the sixth
// makes attempts_ 6, logs that number and moves on to the next daemon with the count back at 0.
// The argument is ignored in favour of this count.
int CopyOutputFilesOutboundTx::reInit(int) {
  if (ended_) return 0;
  if (++attempts_ <= limit_) return 1;
  VdMachine* m = index_ < static_cast<int>(schedds_.size()) ? schedds_[index_] : nullptr;
  dprintfx(D_ALWAYS, "(MUSTER) %s: Failed to send transction for job %s to Schedd on %s, %d times.\n", kRetryFn,
           job_id_.c_str(), m ? m->name().c_str() : "", attempts_);
  // The step must come before queueToCurrent, which starts at index_ and would otherwise queue the
  // transaction on the daemon that has just failed.
  ++index_;
  attempts_ = 0;
  if (queueToCurrent()) return 2;
  message_text_ = mailText(9);
  dprintfx(D_ALWAYS, "%s: %s", kRetryFn, message_text_.c_str());
  mailUser(message_text_);
  cleanupJob();
  return 0;
}

// ---- the receiver ----

namespace {

// Why the job may not have its output written here, "" when it may. On
// success *owner is the submitting user's identity as this cluster knows
// it (a new credential, the caller's).
string refusalOf(Job* job, const vd::PeerIdentity* peer, Credential** owner) {
  // The caller has already checked that the cluster record exists; it is used here without a test.
  // *owner is written only on success, so a refused job leaves the caller no credential to free.
  ClusterInfo* info = job->clusterInfo();
  if (!multiclusterOn()) return "multicluster processing is off";
  if (!isThisMyLocalCluster(info->submittingCluster())) {
    return string("the job was submitted in cluster ") + info->submittingCluster() + ", not in this one";
  }
  // A peer without an identity gives an empty cluster name. The length test below refuses it even
  // if the job's first requested cluster were empty as well, where a comparison alone would match.
  string peerCluster = peer ? peer->remote_cluster : string("");
  Vector<string>& requested = info->requestedClusters();
  // Security: only the cluster the job was sent to returns its output.
  if (peerCluster.length() == 0 || requested.size() == 0 ||
      strcmp(requested[0].c_str(), peerCluster.c_str()) != 0) {
    return string("the job was not sent to the sender's cluster ") + peerCluster;
  }
  Credential* submitted = job->submittingCredential();
  if (!submitted || submitted->userName().length() == 0) return "the job carries no submitting user";
  string why;
  // Security: the name is looked up here; the ids the peer sent must be
  // this cluster's, and root never gets files written by another cluster.
  if (submitted->uid() == 0 || strcmp(submitted->userName().c_str(), "root") == 0) {
    return "the submitting user is root";
  }
  if (submitted->authorized(why) != 0) return string("the submitting user is refused: ") + why;
  Credential* local = new Credential();
  // The uid is tested a second time on the looked-up credential: a record sent with a nonzero uid
  // could carry a name that belongs to uid 0 here.
  if (local->getCredentials(submitted->userName()) != 0 || local->uid() == 0) {
    delete local;
    return string("the submitting user ") + submitted->userName() + " is unknown here";
  }
  *owner = local;
  return "";
}

}  // namespace

// Nothing is written before the record has passed refusalOf and acknowledgement 1 has gone out,
// because the sender starts the files only on that answer. The sender takes the lack of a final
// acknowledgement as a failed exchange.
void CopyOutputFilesInboundTx::do_command() {
  VdStream& s = *stream_;
  const vd::PeerIdentity* from = peer();
  string sender = from ? from->describe() : string("an unknown sender");
  string own = vd_schedd::ownHostName();
  dprintfx(D_SCHEDD | D_MUSTER, "(MUSTER) %s: Receiving remote job from %s.\n", kReceiveFn, sender.c_str());
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Cannot receive job from Schedd %s.\n", kReceiveFn, sender.c_str());
    if (e) vd::freeElement(e);
    status_ = 0;
    return;
  }
  // The stream may hold a well-formed element that is no job. The cast then gives null, id stays
  // empty for the log, and the element is still freed through e.
  LmJob* job = dynamic_cast<LmJob*>(e);
  string id = job ? job->id() : string("");
  if (!job || !job->clusterInfo()) {
    status_ = vd::sendAck(s, 2);
    dprintfx(D_ALWAYS, "An invalid remote job, %s, was received by inbound Schedd %s.\n", id.c_str(), own.c_str());
    vd::freeElement(e);
    return;
  }
  Credential* owner = nullptr;
  string refusal = refusalOf(job, from, &owner);
  if (refusal.length() > 0) {
    status_ = vd::sendAck(s, 2);
    dprintfx(D_ALWAYS, "(MUSTER) %s: The output files of job %s from %s are refused: %s.\n", kReceiveFn, id.c_str(),
             sender.c_str(), refusal.c_str());
    vd::freeElement(e);
    return;
  }
  if (!vd::sendAck(s, 1)) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kReceiveFn,
             id.c_str());
    // The job has not taken the credential yet, so it is freed separately here. After
    // setCredential below it belongs to the job and goes with it.
    delete owner;
    vd::freeElement(e);
    status_ = 0;
    return;
  }
  // The proxy writes the files as the submitting user; the job takes the
  // new credential's first reference.
  job->setCredential(owner);
  string message;
  LmDaemon* d = LmDaemon::theLmDaemon;
  // A result of -1 is only logged and leaves the connection open. Other nonzero results also mail
  // the submitting user and shut the socket down, and 0 alone leads to the final acknowledgement.
  int rc = d ? d->receiveClusterOutputFiles(job, s, message) : -2;
  if (rc == -1) {
    dprintfx(D_ALWAYS, "%s: %s", kReceiveFn, message.c_str());
  } else if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: %s", kReceiveFn, message.c_str());
    ClusterInfo* info = job->clusterInfo();
    string user = info->submittingUser();
    string host = job->submitHost();
    string cluster = info->submittingCluster();
    if (d) d->sendRemoteMail(user, host, id, message, &cluster);
    closeConnection(s);
  } else {
    vd_schedd::stopAt(vd_schedd::stop_point::kOutputFilesWritten);
    // If this answer is lost the files stay written here, but the sender sees no acknowledgement
    // and sends them again on its next attempt.
    status_ = vd::sendAck(s, 1);
    if (!status_) {
      dprintfx(D_ALWAYS, "(MUSTER) %s: Error sending ack to outbound Schedd for remote job %s.\n", kReceiveFn,
               id.c_str());
    }
  }
  vd::freeElement(e);
}
