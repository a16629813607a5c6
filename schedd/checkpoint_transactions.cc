/*
 * Handles checkpoints of a step in both directions: orders go from a requester to the step's first
 * machine, and events come back to the requester and the central manager. An accepted order marks
 * the step and starts runCkptOrder on a thread, which queues the order. Start, end and
 * failed-start events then update those marks. The step's requester port, checkpointing flag and
 * remote route say whether a checkpoint is under way and who waits for it; they are read and
 * changed under the step's write lock. A separate relay carries events onward to another cluster.
 */
#include "schedd/checkpoint_transactions.h"

#include <errno.h>
#include <time.h>

#include "schedd/lm_daemon.h"
#include "schedd/remote_road.h"
#include "schedd/schedd_step.h"
#include "schedd/starter_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

const char* const kFindName = "ScheddCkptOrder";

// A start-failure record for `id` with `text`, carrying `route` (taken
// over, may be null).
ScheddCkptUpdateData* startFailure(const string& id, const string& text, RemoteCmdParms* route) {
  // The record is returned without a reference taken for the caller: callers take one before they
  // queue it and release it after.
  ScheddCkptUpdateData* r = new ScheddCkptUpdateData();
  r->stepId() = id;
  r->setEvent(CkptUpdateData::kStartFailed);
  r->setReturnCode(-1);
  r->message() = text;
  r->setRemoteRoute(route);
  return r;
}

// The record towards the API listener at `host`:`port`.
void toListener(CkptUpdateData* record, const string& host, int port, bool isStartFailure) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  // Kinds 2 and 8 go to the listener; the central manager's record uses 2 and 3, the order to a
  // Startd 2 and 4.
  CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(record, 2, 8);
  t->get_ref("toListener");
  // A failure here is logged but not returned, so the callers carry on the same way in both cases.
  if (!d || !d->queueListenerTransaction(t, host, port)) {
    if (isStartFailure) {
      dprintfx(D_ALWAYS,
               "%s Unable to send checkpoint startup failure transaction to host %s, machine object not found.\n",
               record->stepId().c_str(), host.c_str());
    } else {
      dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
               record->stepId().c_str(), host.c_str());
    }
  }
  t->rel_ref("toListener");
}

// The record towards this cluster's inbound queue daemon `target`.
void toInboundSchedd(CkptUpdateData* record, const string& target) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  RemoteCkptUpdateOutboundTransaction* t = new RemoteCkptUpdateOutboundTransaction(record);
  t->get_ref("toInboundSchedd");
  if (!d || !d->queueScheddTransaction(t, target)) {
    dprintfx(D_ALWAYS, "%s Unable to send CkptUpdate transaction to host %s, machine object not found.\n",
             record->stepId().c_str(), target.c_str());
  }
  t->rel_ref("toInboundSchedd");
}

}  // namespace

// ---- the events (93) ----

void ScheddCkptUpdateData::runProcessData(VdMachine* from) {
  static const char* const kFn = "void ScheddCkptUpdateData::runProcessData()";
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(stepId(), "ScheddCkptUpDate") : nullptr;
  if (!s) return;
  if (!s->step() || !isStepMachine(s, from)) {
    // Only the step's own machines report its checkpoints: anyone else
    // could append to the owner's mail and set the restart and hold flags.
    dprintfx(D_ALWAYS, "CKPT_UPDATE: %s: a checkpoint event from %s, which is not one of its machines, is dropped.\n",
             stepId().c_str(), from ? from->name().c_str() : "unknown");
    s->rel_stepRef("ScheddCkptUpDate");
    return;
  }
  {
    // The process methods below change and store the step without locking it themselves, so they
    // depend on this write lock.
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kFn, "ScheddStep lock");
    processData(s->step());
  }
  s->rel_stepRef(kFn);
}

void ScheddCkptUpdateData::tellCentralManager() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  if (!d) return;
  CkptUpdateOutboundTransaction* t = new CkptUpdateOutboundTransaction(this, 2, 3);
  t->get_ref("ScheddCkptUpdateData");
  d->sendToNegotiator(t);
  t->rel_ref("ScheddCkptUpdateData");
}

// A remote route wins over a port: the record then goes to this cluster's inbound queue daemon
// with a copy of the route. Without one, a negative port means nobody waits and nothing is sent.
void ScheddCkptUpdateData::tellRequester(Step* step, bool remote) {
  RemoteCmdParms* route = step->ckptRemoteRoute();
  if (remote && route) {
    setRemoteRoute(route->routeCopy());
    string target = route->remoteInboundSchedd();
    dprintfx(D_MUSTER, "(MUSTER) ScheddCkptUpdateData::processCkptEnd: for remoteckpt command. sname = %s.\n",
             target.c_str());
    toInboundSchedd(this, target);
    // The route is used once; clearing it comes last because target and the copy are taken from
    // it.
    step->setCkptRemoteRoute(nullptr);
    return;
  }
  if (step->ckptRequesterPort() < 0) return;
  toListener(this, step->ckptRequesterHost(), step->ckptRequesterPort(), false);
}

// The start time left here, when not 0, is what processCkptStartFail later takes as the sign that
// the central manager heard of a start.
int ScheddCkptUpdateData::processCkptStart(Step* step) {
  int rc = CkptUpdateData::processCkptStart(step);
  // The start is recorded here: the library's base records nothing.
  step->setCkptStartTime(startTime());
  step->setCkptRunning(1);
  tellCentralManager();
  if (step->ckptRunning() > 0 && LmDaemon::theLmDaemon) {
    LmDaemon::theLmDaemon->storeCompleteStepStatus(step, step->state());
  }
  return rc;
}

// Ends the checkpoint in a fixed order: the pending type and the port are read for the hold and
// the report before they are reset. With the port back at -1 and checkpointing at 0, the next
// order is accepted again.
int ScheddCkptUpdateData::processCkptEnd(Step* step) {
  int rc = CkptUpdateData::processCkptEnd(step);
  step->setCheckpointing(0);
  step->setCkptStartTime(0);
  step->setCkptRunning(0);
  // Only a checkpoint that ended with 0 makes the step restart from it.
  if (returnCode() == 0) {
    if (JobStep* js = dynamic_cast<JobStep*>(step)) {
      js->stepVars().setFlags(js->stepVars().flags() | VARS_RESTART_FROM_CKPT);
    }
  }
  step->message() += message();
  // Type 3 leaves the step in user hold once the checkpoint has ended.
  if (step->ckptPendingType() == 3) step->setFlags(step->flags() | USER_HOLD);
  // A remote order carries no port: its route says it waits for the end.
  if (step->ckptRequesterPort() >= 0 || step->ckptRemoteRoute() != nullptr) tellRequester(step, true);
  step->setCkptRequesterPort(-1);
  step->setCkptPendingType(0);
  tellCentralManager();
  if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->storeCompleteStepStatus(step, step->state());
  return rc;
}

// Unlike the start and the end, this does not call the base method. The requester is told while
// the step still has its port and route, then the marks are cleared.
int ScheddCkptUpdateData::processCkptStartFail(Step* step) {
  step->message() += message();
  tellRequester(step, step->ckptRemoteRoute() != nullptr);
  step->setCkptRequesterPort(-1);
  step->setCheckpointing(0);
  step->setCkptPendingType(0);
  step->setCkptRunning(0);
  // A start time of 0 means no start was reported, so the central manager is not told of the
  // failure either.
  if (step->ckptStartTime() != 0) {
    tellCentralManager();
    step->setCkptStartTime(0);
  }
  if (LmDaemon::theLmDaemon) LmDaemon::theLmDaemon->storeCompleteStepStatus(step, step->state());
  return 1;
}

void ScheddCkptUpdateInboundTransaction::do_command() {
  ScheddCkptUpdateData* record = new ScheddCkptUpdateData();
  record->get_ref("ScheddCkptUpdateInbound");
  // receiveData returns 0 on success. Without a machine record the sender is passed as null and
  // left to isStepMachine.
  if (receiveData(record) == 0) {
    dprintfx(D_MUSTER, "(MUSTER) ScheddCkptUpdateInbound::do_command: Returned from receive Data, call runProcessData.\n");
    record->runProcessData(dynamic_cast<VdMachine*>(machine_));
  } else {
    status_ = 0;
  }
  record->rel_ref("ScheddCkptUpdateInbound");
}

// ---- the relay towards another cluster (146) ----

void ScheddRemoteCkptUpdateInboundTransaction::do_command() {
  ScheddCkptUpdateData* record = new ScheddCkptUpdateData();
  record->get_ref("ScheddRemoteCkptUpdateInbound");
  dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command:Receiving CkptUpdate data.\n");
  stream_->decode();
  Element* e = record;
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS,
             "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not receive checkpoint update data, errno=%d.\n",
             errno);
    status_ = 0;
    record->rel_ref("ScheddRemoteCkptUpdateInbound");
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: %s Received CkptUpdate, event = %d.\n",
           record->stepId().c_str(), record->event());
  // The acknowledgement confirms receipt only: it goes out before sendCkptUpdateData checks the
  // cluster, so a record that is not relayed was still answered 1.
  if (!vd::sendAck(*stream_, 1)) {
    dprintfx(D_ALWAYS,
             "(MUSTER) ScheddRemoteCkptUpdateInbound::do_command: Could not send ack after receiving checkpoint update "
             "data, errno=%d.\n",
             errno);
    status_ = 0;
    record->rel_ref("ScheddRemoteCkptUpdateInbound");
    return;
  }
  stream_->skiprecord();
  sendCkptUpdateData(record);
  record->rel_ref("ScheddRemoteCkptUpdateInbound");
}

int ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData(ScheddCkptUpdateData* record) {
  // Without a route both names stay empty and known stays false, so the route is not null wherever
  // it is dereferenced below.
  RemoteCmdParms* route = record->remoteRoute();
  string cluster = route ? route->origClusterName() : string();
  string outbound = route ? route->localOutboundSchedd() : string();
  // Relayed only towards a configured cluster and one of its own outbound
  // queue daemons: the record names the host and port it goes to.
  bool known = false;
  if (route && cluster.length() > 0) {
    if (VdConfig* c = VdConfig::find_stanza(cluster, vd::kClusterStanza)) {
      SimpleVector<string> hosts(0, 5);
      c->listValue("outbound_hosts", &hosts);
      // The first matching host ends the search; an unknown cluster leaves known false.
      for (int i = 0; i < hosts.size() && !known; i++) known = vd::nameCompare(hosts[i].c_str(), outbound.c_str()) == 0;
      c->rel_ref(nullptr);
    }
  }
  if (!known) {
    dprintfx(D_ALWAYS,
             "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: %s names cluster %s and queue "
             "daemon %s, which is not one of its outbound hosts; not relayed.\n",
             record->stepId().c_str(), cluster.c_str(), outbound.c_str());
    return 0;
  }
  dprintfx(D_MUSTER,
           "(MUSTER) ScheddRemoteCkptUpdateInboundTransaction::sendCkptUpdateData: Send CkptUpdate back to waiting "
           "command.\n");
  // The return data owns its record: it gets a copy of this one's fields
  // through its own decode-free copy (the event and texts the command reads).
  ScheddCkptUpdateData* copy = new ScheddCkptUpdateData();
  copy->stepId() = record->stepId();
  copy->setEvent(record->event());
  copy->setStartTime(record->startTime());
  copy->setEndTime(record->endTime());
  copy->setReturnCode(record->returnCode());
  for (int i = 0; i < 4; i++) copy->setWord(i, record->word(i));
  copy->message() = record->message();
  CkptReturnData* data = new CkptReturnData(copy, 0);
  // The return path holds its own reference while it sends the record.
  data->get_ref("sendCkptUpdateData");
  data->setRc(0);
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 54, 12,
               "The remote Schedd %s is returning a CkptUpdate to the local outbound Schedd.\n", outbound.c_str());
  data->messages() += text;
  // Addressed with the command's token, as every answer of the road.
  vd_schedd::returnRecord(*data, *route);
  data->rel_ref("sendCkptUpdateData");
  return 0;
}

// ---- the order (94) ----

void ScheddCkptParms::runCkptOrder(void* arg) {
  // Runs on its own thread with the reference do_command took for it, and releases that at the end
  // even if the step is gone. The step is looked up again by id, and the lock makes this wait
  // until do_command has finished with the step.
  static const char* const kFn = "static void ScheddCkptParms::runCkptOrder(void*)";
  ScheddCkptParms* order = static_cast<ScheddCkptParms*>(arg);
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(order->stepId(), kFindName) : nullptr;
  if (s) {
    if (s->step()) {
      vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kFn, "ScheddStep lock");
      order->startCkpt(s->step());
    }
    s->rel_stepRef(kFindName);
  }
  order->rel_ref(kFn);
}

// The caller holds the step's write lock. Only the step's first machine receives the order; the
// other machines are not addressed from here.
void ScheddCkptParms::startCkpt(Step* step) {
  LmDaemon* d = LmDaemon::theLmDaemon;
  setCommand(vd::kCmdCkptOrder);
  StepMachineList::Link* cursor = nullptr;
  VdMachine* first = step->getFirstMachine(cursor);
  if (!first) {
    dprintfx(D_ALWAYS, "%s Unable to send checkpoint order transaction to start, step has no machines assigned.\n",
             step->id().c_str());
    // With no machine no order goes out and nothing would report back, so the marks are cleared
    // here; left set, they would turn away later checkpoint orders.
    step->setCkptRequesterPort(-1);
    step->setCheckpointing(0);
    return;
  }
  CkptOrderOutboundTransaction* t = new CkptOrderOutboundTransaction(this, 2, 4);
  t->get_ref("ScheddCkptParms::startCkpt");
  if (d) d->queueStepOrder(t, first);
  t->rel_ref("ScheddCkptParms::startCkpt");
  dprintfx(D_SCHEDD, "%s Queuing checkpoint order to Startd on machine %s.\n", step->id().c_str(),
           first->name().c_str());
  // Set under the step lock, which ckptOrderFailure also takes before it reads the name for its
  // message.
  machine_name_ = first->name();
  if ((step->checkpointing() == 1 || step->ckptRequesterPort() >= 0) && d) {
    d->storeCompleteStepStatus(step, step->state());
  }
}

void ScheddCkptParms::sendStartError(string& text) {
  RemoteCmdParms* route = remoteCmdParms();
  // An order of another cluster carries no port: its route and its
  // report-back flag say whether the command waits for the report.
  if (route && waitFlag() != 0) {
    RemoteCmdParms* copy = route->routeCopy();
    // Read before the copy passes into the record.
    string target = copy->remoteInboundSchedd();
    dprintfx(D_MUSTER, "(MUSTER) ScheddCkptParms::sendStartError: for remote ckpt command. sname = %s.\n",
             target.c_str());
    ScheddCkptUpdateData* r = startFailure(stepId(), text, copy);
    r->get_ref("sendStartError");
    toInboundSchedd(r, target);
    r->rel_ref("sendStartError");
    return;
  }
  // An order with a route but no wait flag gets no report, and neither does a local one without a
  // port.
  if (route || requesterPort() < 0) return;
  ScheddCkptUpdateData* r = startFailure(stepId(), text, nullptr);
  r->get_ref("sendStartError");
  toListener(r, requesterHost(), requesterPort(), true);
  r->rel_ref("sendStartError");
}

// Reports that the order could not be sent and frees the step for a new one. Whether someone waits
// is judged from this order's own port, route and wait flag, not from the step's marks.
void ScheddCkptParms::ckptOrderFailure() {
  static const char* const kFn = "virtual void ScheddCkptParms::ckptOrderFailure()";
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findStep(stepId(), kFindName) : nullptr;
  // A step is found only through a daemon, so d is not null below.
  if (!s) return;
  if (s->step()) {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, kFn, "ScheddStep lock");
    Step* step = s->step();
    if (requesterPort() >= 0 || (remoteCmdParms() != nullptr && waitFlag() != 0)) {
      string text;
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 14,
                   "%s: Request to checkpoint job step %s failed because the checkpoint order cannot be sent to the %s "
                   "on node %s.\n",
                   dprintf_command(), stepId().c_str(), "Startd", machine_name_.c_str());
      sendStartError(text);
      step->setCheckpointing(0);
      step->setCkptRequesterPort(-1);
      d->storeCompleteStepStatus(step, step->state());
    }
  }
  s->rel_stepRef(kFindName);
}

// Checks an order and marks the step under one write lock, so two orders cannot both find it free.
// The loop body runs once: each break refuses the order and leads to the clean-up after the loop,
// which sends the message, if there is one, and undoes the marks.
void ScheddCkptOrderInboundTransaction::do_command() {
  static const char* const kFn = "virtual void ScheddCkptOrderInboundTransaction::do_command()";
  ScheddCkptParms* order = new ScheddCkptParms();
  order->get_ref(kFn);
  // Stays empty for a refused abort, so its sender gets a log line here but no start-failure
  // record.
  string message;
  if (receiveData(order) != 0) {
    status_ = 0;
    order->rel_ref(kFn);
    return;
  }
  // The requester is the machine the order came from, never a host and
  // port the body names (unless a daemon of this cluster relays it).
  VdMachine* from = dynamic_cast<VdMachine*>(machine_);
  const vd::PeerIdentity* who = peer();
  bool relayed = who && who->isClusterDaemon();
  if (!relayed) order->requesterHost() = from ? from->name() : string();
  bool abort = order->ckptType() == 6;
  LmDaemon* d = LmDaemon::theLmDaemon;
  ScheddStep* s = d ? d->findLiveStep(order->stepId(), kFindName) : nullptr;
  if (!s) {
    dprintfx(D_ALWAYS, "Checkpoint order (%s): Step %s not found.\n", order->typeName(), order->stepId().c_str());
    if (!abort) {
      dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 6, 11,
                   "%s: Request to checkpoint job step %s is ignored, job step not found.\n", dprintf_command(),
                   order->stepId().c_str());
    }
    if (message.length() > 0) order->sendStartError(message);
    order->rel_ref(kFn);
    return;
  }
  // Locked by hand because the lock must last past the loop; the loop is left only by break or at
  // its end, so the unlock is reached.
  vd::valueLock(s->stepLock, vd::LockMode::kWrite, kFn, "ScheddStep lock");
  Step* step = s->step();
  const char* id = step->id().c_str();
  // For a new checkpoint this can only be -1 by the time the step is marked, as another value is
  // refused below.
  int rememberedPort = step->ckptRequesterPort();
  bool marked = false;
  bool started = false;
  do {
    // An abort needs a checkpoint under way, a new order needs none. For example, port 5000 with
    // checkpointing 0 is refused, and so is port -1 with checkpointing 1, as an order without a
    // port leaves it.
    if (abort) {
      if (!step->checkpointing()) {
        dprintfx(D_ALWAYS, "%s Request to abort checkpoint is ignored, job step is not checkpointing.\n", id);
        break;
      }
    } else if (step->ckptRequesterPort() != -1 || step->checkpointing() == 1) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, checkpoint already in progess (port = %d, checkpointing = %d).\n",
               id, step->ckptRequesterPort(), step->checkpointing());
      dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 6, 12,
                   "%s: Request to checkpoint job step %s is ignored, a checkpoint is pending or already in progress.\n",
                   dprintf_command(), id);
      break;
    }
    if (!abort) {
      step->ckptRequesterHost() = order->requesterHost();
      step->setCkptRequesterPort(order->requesterPort());
      step->setCkptPendingType(order->ckptType());
      step->setCheckpointing(1);
      // The reports go back to another cluster only when its command
      // waits for them.
      if (order->remoteCmdParms() && order->waitFlag() != 0) {
        // The step gets its own copy, since the order may be released long before the end event
        // needs the route.
        step->setCkptRemoteRoute(order->remoteCmdParms()->routeCopy());
      }
      marked = true;
      JobStep* js = dynamic_cast<JobStep*>(step);
      // The step is already marked here, so this break relies on the clean-up after the loop.
      if (js && js->stepVars().checkpoint() == 2) {
        dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, step is not enabled for checkpointing.\n", id);
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 6, 15,
                     "%s: Request to checkpoint job step %s is ignored because checkpointing is not enabled for the "
                     "job step.\n",
                     dprintf_command(), id);
        break;
      }
    }
    // The order's name serves the refusal text; the permission check uses userName(), read once
    // initialize_for_usercommand has succeeded.
    user_ = order->userName();
    if (!initialize_for_usercommand(order)) {
      dprintfx(D_ALWAYS, "%s User %s is not valid on this host.\n", id, user_.c_str());
      if (!abort) {
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 1, 29, "%s: User %s is not valid on host %s.\n",
                     dprintf_command(), user_.c_str(), d->ownMachine() ? d->ownMachine()->name().c_str() : "");
      }
      break;
    }
    string user = userName();
    // 0 refuses, 2 goes ahead with the override flag set, and other values go ahead without it.
    int permission = check_permission(user, step);
    if (permission == 0) {
      dprintfx(D_ALWAYS, "%s User %s is not authorized to request checkpoint operation for this job.\n", id,
               user.c_str());
      if (!abort) {
        dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 6, 10,
                     "%s: User %s is not authorized to checkpoint the job.\n", dprintf_command(), user.c_str());
      }
      break;
    }
    if (permission == 2) order->setOverrideFlag(1);
    dprintfx(D_FULLDEBUG, "%s Checkpoint order (%s) invoked by user = %s.\n", id, order->typeName(), user.c_str());
    // Asked after the permission check, so a user without rights does not learn the step's state.
    if (!abort && step->state() != STATE_RUNNING) {
      dprintfx(D_ALWAYS, "%s Checkpoint request is ignored, current state = %s.\n", id, step->stateName());
      dprintfToBuf(message, D_ALWAYS | D_NOHEADER | D_NLS, 6, 13,
                   "%s: Request to checkpoint job step %s is ignored because the job step is not running, current "
                   "state = %s.\n",
                   dprintf_command(), id, step->stateName());
      break;
    }
    // Type 2 records who cancelled the step in its message: a full line with the time if the job's
    // apiFlag is 1, else just the user name.
    if (!abort && order->ckptType() == 2) {
      Job* job = step->job();
      if (job && job->apiFlag() == 1) {
        char when[64];
        time_t now = time(nullptr);
        ctime_r(&now, when);
        string text;
        dprintfToBuf(text, D_NLS | D_NOHEADER, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(), when);
        step->message() += text;
      } else {
        step->message() += user;
      }
    }
    // This reference belongs to the thread; runCkptOrder releases it, or the failure path below
    // does.
    order->get_ref(kFn);
    int rc = Thread::start(Thread::default_attrs, ScheddCkptParms::runCkptOrder, order, 1,
                           "ScheddCkptParms::runCkptOrder");
    // kQueued is not counted as a failure, so the reference and the marks then stay for the
    // thread.
    if (rc < 0 && rc != Thread::kQueued) {
      dprintfx(D_ALWAYS, "Cannot start new thread to process checkpoint order.\n");
      order->rel_ref(kFn);
      if (marked) {
        step->setCheckpointing(0);
        step->setCkptPendingType(0);
        step->setCkptRequesterPort(rememberedPort);
        step->setCkptRemoteRoute(nullptr);
      }
      marked = false;
    }
    started = true;
  } while (false);
  if (!started) {
    if (message.length() > 0) order->sendStartError(message);
    // After a refusal because a checkpoint is already in progress, marked is false, so the marks
    // of the one under way are left alone.
    if (marked) {
      step->setCheckpointing(0);
      step->setCkptPendingType(0);
      step->setCkptRequesterPort(rememberedPort);
      step->setCkptRemoteRoute(nullptr);
    }
  }
  order->rel_ref(kFn);
  // The lock is part of the step, so it is released before the step reference that keeps the step
  // alive.
  vd::valueUnlock(s->stepLock, kFn, "ScheddStep lock");
  s->rel_stepRef(kFindName);
}
