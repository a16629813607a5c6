/*
 * Carries the starter's requests and reports to the machine daemon and the queue daemon. In each
 * do_command a record is sent over the stream and, for most requests, an answer is read; a broken
 * exchange sets status_ to 0. retryRule then decides whether another attempt is made, and when it
 * gives up it leaves the reason in an outcome word shared by the whole starter. queueToSchedd
 * clears that word, runs a transaction through the queue and turns the word into its return value,
 * so the word has to be read before another transaction changes it.
 */
#include "starter/outbound.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/euid_switch.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/transfer/net_file.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/thread.h"

namespace {

// Without a starter object the reference goes to a static word, so callers can write to it without
// a test. That word keeps its value between calls, like the real one.
int& outcomeWord() {
  static int none = 0;
  return Starter::theStarter ? Starter::theStarter->outcome() : none;
}

}  // namespace

StarterOutboundTransaction::StarterOutboundTransaction(int command, int destKind)
    : OutboundTransAction(command, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterStarter;
  low_kind_ = destKind;
}

// Returns 1 for another attempt and 0 to give up. The counter is passed by reference, so that a
// transaction class outside this hierarchy can use the same rule with its own count.
int StarterOutboundTransaction::retryRule(MachineQueue* queue, const char* name, int& attempts, int limit) {
  ++attempts;
  dprintfx(D_ALWAYS, "%s %s outbound transaction failed, retry_count=%d.\n", Starter::step_id, name, attempts);
  bool gone = Starter::theStarter && Starter::theStarter->machineDaemonGone(name);
  // With a limit of 10, failures 1 to 10 are tried again and the 11th gives up. A machine daemon
  // that is gone ends the attempts at once, whatever the count.
  if (attempts <= limit && !gone) return 1;
  bool inet = queue && queue->kind() == MachineQueue::kInetPort;
  string where = inet ? string("port ") + string(queue->port()) : string("path ") + (queue ? queue->path() : string());
  dprintfx(D_ALWAYS, "%s Failed to transmit %s outbound transaction to %s.\n", Starter::step_id, name, where.c_str());
  // Outcome 1 marks the failure as final. A queue on a path, and also a null queue, gives outcome
  // 2 instead.
  if (inet) {
    outcomeWord() = 1;
  } else {
    // The run over TCP that follows starts afresh.
    outcomeWord() = 2;
    attempts = 0;
  }
  return 0;
}

int StarterOutboundTransaction::reInit(int) { return retryRule(queue_, transaction_name(command_), attempts_, limit_); }

SendJobStepOutboundTransaction::SendJobStepOutboundTransaction(const string& stepId, int destKind)
    : StarterOutboundTransaction(vd::kCmdSendJobStep, destKind), step_id_(stepId) {}

// Frees a job that nobody took; after takeJob the pointer is null and this does nothing.
SendJobStepOutboundTransaction::~SendJobStepOutboundTransaction() { delete job_; }

// Hands ownership to the caller, who must delete the job. A second call returns null.
Job* SendJobStepOutboundTransaction::takeJob() {
  Job* j = job_;
  job_ = nullptr;
  return j;
}

// The exchange has four parts: the step id goes out, an integer answer comes back, the job follows
// if the answer is not 0, and an acknowledgement closes it. Encode and decode have to be switched
// between them.
void SendJobStepOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending request for job step, %s.\n", Starter::step_id, step_id_.c_str());
  vd::roadMark("starter-asks", step_id_.c_str());
  stream_->encode();
  if (!stream_->route(step_id_) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetStep failed, could not send job step id, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  stream_->decode();
  int answer = 1;
  if (!xdr_int(stream_->xdrs(), &answer) || !stream_->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // A refusal is an answer, not a broken exchange: it sets the outcome word itself and leaves
  // status_ alone, unlike the failures around it.
  if (answer == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Startd failed.\n", Starter::step_id);
    outcomeWord() = 1;
    return;
  }
  // The route word names the sender of the answer, so it depends on which daemon was asked. It
  // must be set before the job is decoded.
  int word = low_kind_ == vd::kDestMachineDaemon ? vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 88)
                                                 : vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, 88);
  stream_->setRouteWord(word);
  // Each attempt decodes into a new job, so that a torn answer leaves
  // nothing half-filled behind.
  Job* job = new Job();
  Element* e = job;
  // The step's checks are skipped for the starter's own request: the
  // decoding step class asks the running transaction.
  Thread* self = Thread::currentThread();
  // The transaction that was running before is remembered and put back right after the decode,
  // whether or not that succeeded.
  TransAction* before = self ? self->runningTransaction() : nullptr;
  if (self) self->setRunningTransaction(this);
  int ok = Element::route_decode(*stream_, e) && stream_->skiprecord();
  if (self) self->setRunningTransaction(before);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
    delete job;
    status_ = 0;
    return;
  }
  // A job left by an earlier attempt is freed here, and only after the new one has arrived whole.
  delete job_;
  job_ = job;
  vd::roadMark("starter-has-job", step_id_.c_str());
  stream_->encode();
  int one = 1;
  // A lost acknowledgement is only logged. The job is already held, so status_ is not set to 0 for
  // it.
  if (!xdr_int(stream_->xdrs(), &one) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
  }
}

AvailableStarterOutboundTransaction::AvailableStarterOutboundTransaction()
    : StarterOutboundTransaction(vd::kCmdAvailableStarter, vd::kDestMachineDaemon) {}

// Sends the pid and waits for no answer, so success here means only that the record was sent.
void AvailableStarterOutboundTransaction::do_command() {
  int pid = static_cast<int>(getpid());
  dprintfx(D_ALWAYS, "Sending starter pid %d.\n", pid);
  stream_->encode();
  if (!xdr_int(stream_->xdrs(), &pid) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, " could not send Starter Pid %d, errno=%d.\n", pid, errno);
    status_ = 0;
  }
}

// error points to a string of the caller's, which must outlive the transaction. It may be null,
// and then the open failure is only logged.
GetExecutableOutboundTransaction::GetExecutableOutboundTransaction(JobMgr* mgr, Step* step, const string& path,
                                                                   uid_t owner, string* error)
    : StarterOutboundTransaction(vd::kCmdSendExecutable, vd::kDestQueueDaemon),
      mgr_(mgr),
      step_(step),
      path_(path),
      owner_(owner),
      error_(error) {}

void GetExecutableOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending request for executable to Schedd\n", Starter::step_id);
  string id = step_ ? step_->id() : string();
  stream_->encode();
  if (!stream_->route(id) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetExecutable failed, could not send job step id to Schedd, errno=%d.\n",
             Starter::step_id, errno);
    status_ = 0;
    return;
  }
  int answer = 0;
  if (!vd::receiveAck(*stream_, answer)) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Schedd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // Here a refusal also sets status_ to 0, unlike the refusal of a job step request.
  if (answer == 0) {
    dprintfx(D_ALWAYS, "%s Schedd could not locate executable for step, %s.\n", Starter::step_id, id.c_str());
    status_ = 0;
    return;
  }
  // Security: a new file of the owner's, never through a link and never
  // over a file planted or left at the staged path (whose owner and tail
  // would stay). An existing file is the job manager's own refusal.
  FileDesc* file;
  {
    // queueToSchedd holds effective uid 0 around the queue, so without this switch the new file
    // would belong to root. The inner block limits the owner's identity to the open.
    vd::EuidSwitch owner(owner_);
    file = FileDesc::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0775);
  }
  if (!file) {
    int err = errno;
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 1, 3, "%s: Cannot open file %s in mode %o. errno=%d [%s]\n",
                 Starter::theStarter ? Starter::theStarter->baseName() : "", path_.c_str(), 65, err, strerror(err));
    // masterSetup finds this text in its buffer and reports it in place of its general message.
    if (error_) *error_ = text;
    dprintfx(D_ALWAYS, "%s %s", Starter::step_id, text.c_str());
    open_failed_ = 1;
    status_ = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Opened executable file, %s\n", Starter::step_id, path_.c_str());
  long long got;
  {
    // The block ends the life of body before the file it was given is deleted.
    NetFile body(path_, file, stream_);
    got = body.receive();
  }
  int err = errno;
  delete file;
  // A partial file left in place would make the exclusive open of the next attempt fail, hence the
  // unlink. Only a negative count is an error, so an empty executable is accepted.
  if (got < 0) {
    dprintfx(D_ALWAYS, "%s Error receiving executable file, errno =%d.\n", Starter::step_id, err);
    // What arrived is not the executable; a retry opens the path afresh.
    vd::EuidSwitch owner(owner_);
    ::unlink(path_.c_str());
    status_ = 0;
    return;
  }
  bytes_ = got;
  dprintfx(D_ALWAYS, "%s Received executable file, received %d bytes.\n", Starter::step_id, static_cast<int>(got));
  status_ = 1;
  stream_->skiprecord();
}

GetCredentialsOutboundTransaction::GetCredentialsOutboundTransaction(JobMgr* mgr, Credential* credential,
                                                                     const string& stepId)
    : StarterOutboundTransaction(vd::kCmdSendCredentials, vd::kDestQueueDaemon),
      mgr_(mgr),
      credential_(credential),
      step_id_(stepId) {}

// No separate acknowledgement is read: the answer is the credential itself, decoded into the
// object the job manager already holds.
void GetCredentialsOutboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Sending request for credentials to Schedd\n", Starter::step_id);
  stream_->encode();
  if (!stream_->route(step_id_) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s GetCredentials failed, could not send step id to Schedd, errno=%d.\n", Starter::step_id,
             errno);
    status_ = 0;
    return;
  }
  stream_->decode();
  stream_->setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, vd::kCmdSendCredentials));
  Element* e = credential_;
  // The null test stands first so that nothing is decoded without a target.
  if (!credential_ || !Element::route_decode(*stream_, e) || !stream_->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Error receiving credentials, errno =%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // Set only after the whole record has been read; continueSetup relies on received() to know that
  // the credentials are there.
  received_ = 1;
  dprintfx(D_FULLDEBUG, "%s Received credentials.\n", Starter::step_id);
}

SwitchTableFailureOutboundTransaction::SwitchTableFailureOutboundTransaction(const string& adapter,
                                                                             const Vector<int>& windows)
    : StarterOutboundTransaction(vd::kCmdSwitchTableFailure, vd::kDestMachineDaemon),
      adapter_(adapter),
      windows_(windows) {
  limit_ = 10;
}

// The joined text serves the log alone; the windows travel as a vector.
void SwitchTableFailureOutboundTransaction::do_command() {
  string list;
  for (int i = 0; i < windows_.size(); ++i) list += string(windows_[i]) + " ";
  dprintfx(D_ALWAYS, "%s Sending Switch Table error ( adapter %s, windows %s) to startd.\n", Starter::step_id,
           adapter_.c_str(), list.c_str());
  stream_->encode();
  if (!stream_->route(adapter_) || !stream_->route(windows_) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: SwitchTableFailure, Could not send switch table failure (adapter %s) to startd, errno=%d.\n",
             Starter::step_id, adapter_.c_str(), errno);
    status_ = 0;
    return;
  }
  // Only a missing acknowledgement counts as a failure. The value received is kept in reply_ and
  // is not judged here.
  if (!vd::receiveAck(*stream_, reply_)) {
    dprintfx(D_ALWAYS,
             "%s: SwitchTableFailure, Could not receive switch table failure (adapter %s) acknowledgement from the "
             "Startd, errno=%d.\n",
             Starter::step_id, adapter_.c_str(), errno);
    status_ = 0;
  }
}

MasterTaskStartedOutboundTransaction::MasterTaskStartedOutboundTransaction(int masterPid, const string& stepId)
    : StarterOutboundTransaction(vd::kCmdMasterTaskStarted, vd::kDestMachineDaemon),
      master_pid_(masterPid),
      step_id_(stepId) {
  limit_ = 10;
}

void MasterTaskStartedOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "%s Sending MasterTaskStartedCmd to startd.\n", Starter::step_id);
  stream_->encode();
  if (!stream_->route(step_id_)) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // The step id and the pid share one record, so endofrecord comes only after both.
  if (!xdr_int(stream_->xdrs(), &master_pid_) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send master_pid to startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  if (!vd::receiveAck(*stream_, reply_)) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
  }
}

UserTasksTerminatedOutboundTransaction::UserTasksTerminatedOutboundTransaction(const string& stepId)
    : StarterOutboundTransaction(vd::kCmdUserTasksTerminated, vd::kDestMachineDaemon), step_id_(stepId) {
  limit_ = 10;
}

void UserTasksTerminatedOutboundTransaction::do_command() {
  dprintfx(D_FULLDEBUG, "%s Sending UserTasksTerminatedTx to startd.\n", Starter::step_id);
  stream_->encode();
  if (!stream_->route(step_id_) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // As with the other reports to the machine daemon, the transaction fails unless the
  // acknowledgement arrives, even if the step id was sent.
  if (!vd::receiveAck(*stream_, reply_)) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
  }
}

StarterCkptUpdateOutboundTransaction::StarterCkptUpdateOutboundTransaction(CkptUpdateData* record)
    : CkptUpdateOutboundTransaction(record, vd::kWriterStarter, vd::kDestMachineDaemon) {}

// This class derives from the checkpoint update transaction, so it calls the starter's rule by its
// qualified name. gaveUp runs only when that rule allows no further attempt.
int StarterCkptUpdateOutboundTransaction::reInit(int) {
  int again = StarterOutboundTransaction::retryRule(queue_, transaction_name(command_), attempts_, limit_);
  if (!again) gaveUp();
  return again;
}

namespace vd {

// Returns 1 for a null transaction, an unknown machine, a missing queue or a final failure, and 0
// otherwise.
int queueToSchedd(StarterOutboundTransaction* tx, const string& host) {
  if (!tx) return 1;
  // Reset first, or the result of an earlier transaction would be taken for this one's.
  outcomeWord() = 0;
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(host.c_str()));
  if (!m) {
    dprintfx(D_ALWAYS, "%s The queue daemon's machine %s is not known.\n", Starter::step_id, host.c_str());
    return 1;
  }
  // Keeps the transaction alive for this call whatever the queue does with its own hold on it.
  tx->get_ref("vd::queueToSchedd");
  {
    // Security: the queue daemon checks that a daemon asks (a munge
    // credential of uid 0), whatever identity the job manager has now.
    EuidSwitch root(0);
    MachineQueue* q = m->queueSet().scheddQueue(m->name().c_str());
    // Running the queue inside the call is what lets the outcome word be read right after enQueue.
    if (q) {
      // The starter has one thread: its queues run inside the call.
      if (!q->synchronous() && q->pendingCount() == 0) q->setSynchronous(1000);
      q->enQueue(tx, m);
      q->rel_ref();
    } else {
      outcomeWord() = 1;
    }
  }
  // Only outcome 1 counts as a failure. Outcome 2, left when a path queue gives up, returns 0, so
  // a caller that needs data must also ask the transaction whether it was received.
  int failed = outcomeWord() == 1 ? 1 : 0;
  tx->rel_ref("vd::queueToSchedd");
  return failed;
}

}  // namespace vd
