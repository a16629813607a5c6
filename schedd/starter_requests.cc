/*
 * Answers the requests by which a step's machines fetch its job, executable and credential. Each
 * body reads a step id, finds the step under a reference, goes on only for a machine in the step's
 * list, and gives the reference back on its way out. The two job requests share one body, to which
 * the subclasses add the texts, the route word and the enableRoute filter. Failures are recorded
 * by setting status_ to 0.
 */
#include "schedd/starter_requests.h"

#include <errno.h>
#include <sys/stat.h>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "schedd/spool_names.h"
#include "schedd/transaction_route_scope.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/auth/security_compat.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/transfer/net_file.h"

namespace {

// The cast yields null both for a missing machine and for one that is not a VdMachine, so either
// is logged as "unknown".
const char* nameOf(Machine* m) {
  VdMachine* v = dynamic_cast<VdMachine*>(m);
  return v ? v->name().c_str() : "unknown";
}

}  // namespace

// A null step, a null machine and a ScheddStep without its Step all give false, so a connection
// with no known machine is refused. The read lock covers just the lookup by name; callers take the
// lock again for their own work.
bool isStepMachine(ScheddStep* step, VdMachine* machine) {
  if (!step || !machine) return false;
  vd::ValueLockGuard g(step->stepLock, vd::LockMode::kRead, "isStepMachine", "ScheddStep lock");
  Step* s = step->step();
  return s && s->machineList().statusOf(machine->name().c_str()) != nullptr;
}

// ---- SendJobStep 88 and SendJobObject 115 ----

VdMachine* StepJobRequestInbound::peerMachine() const { return dynamic_cast<VdMachine*>(machine_); }

const char* StepJobRequestInbound::peerName() const { return nameOf(machine_); }

void StepJobRequestInbound::sendAckFailed(const Texts& tx) {
  dprintfx(D_ALWAYS, "%s: Error sending ack to %s for step %s.\n", tx.tag, tx.peer, step_id_.c_str());
}

// The exchange runs in a fixed order: step id in, 1 or 0 out, job out, acknowledgement in. A step
// that is not found leaves status_ alone, while a refused peer sets it to 0.
void StepJobRequestInbound::do_command() {
  const Texts& tx = texts();
  stream_->decode();
  if (!stream_->route(step_id_)) {
    dprintfx(D_ALWAYS, "%s: Error receiving step id from %s. errno = %d.\n", tx.tag, tx.peer, errno);
    status_ = 0;
    return;
  }
  LmDaemon* d = LmDaemon::theLmDaemon;
  step_ = d ? d->findStep(step_id_, tx.holder) : nullptr;
  // A ScheddStep may be found with no Step behind it. It counts as unknown, and its reference goes
  // back at once, because the branch below releases one only for a refusal.
  if (step_ && !step_->step()) {
    step_->rel_stepRef(tx.holder);
    step_ = nullptr;
  }
  // Kept in a variable because the refusal branch clears step_, and status_ must still be set
  // differently after the 0 has been sent.
  bool refused = step_ && !isStepMachine(step_, peerMachine());
  if (!step_ || refused) {
    if (refused) {
      // Answered as an unknown step, so the sender learns nothing; the
      // connection then closes.
      dprintfx(D_ALWAYS, "%s: Step %s was asked for by %s, which is not one of its machines.\n", tx.tag,
               step_id_.c_str(), peerName());
      step_->rel_stepRef(tx.holder);
      step_ = nullptr;
    } else {
      dprintfx(D_ALWAYS, "%s: Cannot find the data for step %s.\n", tx.tag, step_id_.c_str());
    }
    if (!vd::sendAck(*stream_, 0)) sendAckFailed(tx);
    if (refused) status_ = 0;
    return;
  }
  // A failed ack is only logged; the outcome of sending the job and of reading the peer's answer
  // decides status_.
  if (!vd::sendAck(*stream_, 1)) sendAckFailed(tx);
  {
    // Held until the peer acknowledged: its status reports wait for the
    // job to have left (bounded by STREAM_TIMEOUT).
    vd::ValueLockGuard g(step_->stepLock, vd::LockMode::kWrite, tx.holder, "ScheddStep lock");
    // Read again under the lock, since the earlier test was made without it. If the step or job is
    // gone, nothing is routed and the send counts as failed.
    Step* step = step_->step();
    Job* job = step ? step->job() : nullptr;
    VdMachine* peer = peerMachine();
    int version = peer ? peer->getLastKnownVersion() : vd::kVersionUnknown;
    // The version recorded for the machine comes first; the stream's own is used when there is no
    // machine or its version is unknown.
    if (version == vd::kVersionUnknown) version = stream_->peerVersion();
    stream_->setRouteWord(routeWord());
    stream_->encode();
    bool sent = false;
    if (job) {
      // The scope lasts for this block alone, so it covers the routing of the job but not the end
      // of the record or the acknowledgement.
      TransactionRouteScope scope(this, version);
      vd::RouteScope::Enter in(&scope);
      Element* e = job;
      sent = stream_->route(e) != 0;
    }
    if (!sent || !stream_->endofrecord(1)) {
      dprintfx(D_ALWAYS, "%s: Error sending job to %s for step %s.\n", tx.tag, tx.peer, step_id_.c_str());
      status_ = 0;
    } else {
      // The stream must turn round and move to the peer's next record before the acknowledgement
      // can be read.
      stream_->decode();
      int ack = 0;
      if (!stream_->skiprecord() || !vd::receiveAck(*stream_, ack)) {
        dprintfx(D_ALWAYS, "%s: cannot receive ack from %s for step %s.\n", tx.tag, tx.peer, step_id_.c_str());
        status_ = 0;
      }
    }
  }
  // Released after the guard's block has ended: the lock is a member of *step_, so the reference
  // has to outlast it.
  step_->rel_stepRef(tx.holder);
  step_ = nullptr;
}

const SendJobStepInboundTransaction::Texts& SendJobStepInboundTransaction::texts() const {
  static const Texts t{"virtual void SendJobStepInboundTransaction::do_command()", "SEND_JOB_STEP", "Starter"};
  return t;
}

// Returns 0 to leave a child out and 1 to send it. Only steps are filtered: of a job with steps 0,
// 1 and 2, a request for step 1 lets just that one through.
int SendJobStepInboundTransaction::enableRoute(Element* child) {
  if (child->sub_type() != kTypeStep) return 1;
  Step* s = static_cast<Step*>(child);
  if (s->id() != stepId()) return 0;
  dprintfx(D_SCHEDD, "SEND_JOB_STEP: Sending step %s to Starter on %s.\n", stepId().c_str(), peerName());
  return 1;
}

const SendJobObjectInboundTransaction::Texts& SendJobObjectInboundTransaction::texts() const {
  static const Texts t{"virtual void SendJobObjectInboundTransaction::do_command()", "SEND_JOB_OBJECT", "Startd"};
  return t;
}

// Filters by the child's type while do_command holds the step lock for write, so the step's
// machine list can be walked here without locking again.
int SendJobObjectInboundTransaction::enableRoute(Element* child) {
  const char* peer = peerName();
  string id = stepId();
  switch (child->sub_type()) {
    case kTypeMachine:
      return static_cast<VdMachine*>(child)->name() == string(peer);
    case kTypeNode: {
      Node* node = static_cast<Node*>(child);
      if (!node->usesMachine(peer)) return 0;
      dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Step %s sending node %s to Startd on %s.\n", id.c_str(),
               node->name().c_str(), peer);
      return 1;
    }
    case kTypeStep: {
      if (static_cast<Step*>(child)->id() != id) return 0;
      dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Sending step %s to Startd on %s.\n", id.c_str(), peer);
      return 1;
    }
    case kTypeTask: {
      Task* t = static_cast<Task*>(child);
      // On a step with machines A and B, A gets the master task and B is refused it, while slave
      // tasks pass for both. A step without machines sends its master task to nobody.
      if (t->isMaster()) {
        Step* s = step_ ? step_->step() : nullptr;
        StepMachineList::Link* cursor = nullptr;
        VdMachine* first = s ? s->getFirstMachine(cursor) : nullptr;
        if (!first || first->name() != string(peer)) return 0;
        dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Step %s sending the Master task to Startd on %s.\n", id.c_str(), peer);
        return 1;
      }
      dprintfx(D_SCHEDD, "SEND_JOB_OBJECT: Step %s sending the slave task to Startd on %s.\n", id.c_str(), peer);
      return 1;
    }
    default:
      return 1;
  }
}

// ---- SendExecutable 59 ----

void SendExecutableInboundTransaction::do_command() {
  // Until the status code is written, a failure sends nothing and just sets status_. After that
  // the peer reads either 1 followed by the file, or 0 alone.
  static const char* const kFn = "virtual void SendExecutableInboundTransaction::do_command()";
  static const char* const kFind = "SendExCmd::do_command->findStep";
  string id;
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Cannot receive step id.\n");
    status_ = 0;
    return;
  }
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findLiveStep(id, kFind) : nullptr;
  if (!s) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Invalid step %s.\n", id.c_str());
    status_ = 0;
    return;
  }
  if (!isStepMachine(s, dynamic_cast<VdMachine*>(machine_))) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s was asked for by %s, which is not one of its machines.\n",
             id.c_str(), nameOf(machine_));
    s->rel_stepRef(kFind);
    status_ = 0;
    return;
  }
  // Named by the job's queue key, as the spool stores it (a job from
  // another cluster keeps its own number there).
  string path;
  {
    // The step lock is held only while the path is built, so a long transfer does not block the
    // step's writers. With key 12 and index 0 the base name is job000012.ickpt.0; without a master
    // task the index is 0.
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kRead, kFn, "ScheddStep lock");
    Step* step = s->step();
    Job* job = step->job();
    Task* master = step->masterTask();
    int n = master ? master->taskVars().executableIndex() : 0;
    path = spool::executableName(d->spoolDir(), job ? job->queueKey() : 0, n);
  }
  // Held from before the stat until the file is deleted from memory, so no holder of the write
  // lock can work on the executable in between. It is released by hand: a return added before the
  // unlock would leave it locked and leak the step reference.
  vd::valueLock(s->executableLock, vd::LockMode::kRead, kFn, "executable lock");
  FileDesc* file = nullptr;
  int code = 0;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    file = FileDesc::open(path.c_str(), 0);
    // A file that exists but cannot be opened gives 0 just as a missing one does.
    code = file ? 1 : 0;
  } else {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find executable.\n", id.c_str());
  }
  stream_->skiprecord();
  stream_->encode();
  if (!xdr_int(stream_->xdrs(), &code)) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot send status code to Starter.\n", id.c_str());
    status_ = 0;
  } else {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s sent status code to Starter ok.\n", id.c_str());
    if (!stream_->endofrecord(1)) status_ = 0;
  }
  // The body follows only a code that went out whole. With code 1 and a failed send, neither
  // branch runs and control falls through to the clean-up.
  if (code == 1 && status_) {
    long long sent;
    {
      // The inner block ends the NetFile before the FileDesc it was given is deleted below.
      NetFile body(path, file, stream_);
      sent = body.send();
    }
    if (sent < 0) {
      dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s error sending file %s. errno = %d\n", id.c_str(), path.c_str(),
               errno);
      status_ = 0;
    } else {
      dprintfx(D_SCHEDD, "SEND_EXECUTABLE: Step %s sent exectuable file (%d bytes).\n", id.c_str(),
               static_cast<int>(sent));
    }
  } else if (code == 0) {
    dprintfx(D_ALWAYS, "SEND_EXECUTABLE: Step %s cannot find exec %s nor ckpt file %s.\n", id.c_str(),
             path.c_str(), "");
  }
  delete file;
  vd::valueUnlock(s->executableLock, kFn, "executable lock");
  s->rel_stepRef(kFind);
}

// ---- SendCredentials 81 ----

void SendCredentialsInboundTransaction::do_command() {
  // Nothing is written to the peer on a refusal. Once the step is found, each test can only turn
  // accepted to false, and all paths meet at the end, where the references are released.
  static const char* const kFn = "virtual void SendCredentialsInboundTransaction::do_command()";
  static const char* const kFind = "SendCredCmd::do_command->findStep";
  string id;
  stream_->decode();
  if (!stream_->route(id)) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Cannot receive step id from %s. errno = %d.\n", nameOf(machine_), errno);
    status_ = 0;
    return;
  }
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findLiveStep(id, kFind) : nullptr;
  if (!s) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to find step %s requested by %s.\n", id.c_str(), nameOf(machine_));
    status_ = 0;
    return;
  }
  bool accepted = isStepMachine(s, dynamic_cast<VdMachine*>(machine_));
  if (!accepted) {
    dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Step %s was asked for by %s, which is not one of its machines.\n",
             id.c_str(), nameOf(machine_));
  }
  // The services-group tests of the other mechanisms: neither exists
  // here, so both refuse, silently as a refused peer is.
  if (accepted && vd::dceSecurity() == 1) {
    CredDCE dce;
    NetRecordStream* rs = stream_;
    accepted = dce.userInDceServicesGroup(*rs) != 0;
  }
  if (accepted && vd::securityMechanism() == vd::SecurityMechanism::kTqsec) {
    CredTqSec tq;
    accepted = tq.userInSecServicesGroup() != 0;
  }
  Credential* cred = nullptr;
  if (accepted) {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kRead, kFn, "ScheddStep lock");
    Job* job = s->step()->job();
    cred = job ? job->credential() : nullptr;
    // Taken under the step lock so that the credential stays alive through the send, which runs
    // after the lock is gone.
    if (cred) cred->get_ref(kFn);
  }
  // Tested last, so a refused peer never causes a proxy to be started. Only a credential with the
  // kDce flag needs one, and a negative result refuses the request.
  if (accepted && cred && (cred->flags() & Credential::kDce) && s->startProxy() < 0) accepted = false;
  if (accepted) {
    stream_->encode();
    stream_->setRouteWord(0x25000051);
    Element* e = cred;
    // A job without a credential gets this far with accepted still true and is handled as a failed
    // send, before anything is routed.
    if (!cred || !stream_->route(e) || !stream_->endofrecord(1)) {
      dprintfx(D_ALWAYS, "SEND_CREDENTIALS: Unable to send credentials to %s for job %s.\n", nameOf(machine_),
               id.c_str());
      status_ = 0;
    }
  } else {
    status_ = 0;
  }
  // Outside the branches because a failed proxy start refuses the request with the credential
  // already referenced.
  if (cred) cred->rel_ref(kFn);
  s->rel_stepRef(kFn);
}
