// The handlers of the starter's 14 commands. Before a job manager exists
// every handler but Ping and JobStepCmd logs one line and does nothing
// else; SendJob and QueryJob still answer what they can.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "starter/inbound.h"
#include "starter/job_mgr.h"
#include "starter/starter.h"
#include "starter/starter_ckpt_update.h"
#include "starter/status_mgr.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/model/task.h"
#include "vdapi/model/node.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/ckpt_transactions.h"

namespace {

Starter* starter() { return Starter::theStarter; }
// Null before a job manager exists, which the handlers below use as their test for being able to
// act.
JobMgr* manager() { return starter() ? starter()->jobMgr() : nullptr; }

JobStep* firstStep(Job* job) {
  if (!job) return nullptr;
  // A null cursor makes the walk start at the first step.
  UiLink<JobStep>* cursor = nullptr;
  return job->firstStep(cursor);
}

void noManager(const char* what) {
  dprintfx(D_ALWAYS, "%s %s ignored: no job manager.\n", Starter::step_id, what);
}

// The step's task instances (the bound of a pid update).
int taskInstanceCount(Step* step) {
  int n = 0;
  if (!step) return 0;
  UiLink<Node>* nc = nullptr;
  // Sums the instances over each task of each node: two nodes with one task of 4 instances each
  // give 8.
  while (Node* node = step->nodes().list().next(nc)) {
    UiLink<Task>* tc = nullptr;
    while (Task* t = node->tasks().list().next(tc)) n += t->instances().count();
  }
  return n;
}

}  // namespace

// Needs neither a job nor a manager, so it answers from the moment the starter serves connections.
void PingInboundTransaction::do_command() {
  if (!vd::sendAck(*stream_, 1)) status_ = 0;
}

void JobStepInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received JOB STEP command.\n", Starter::step_id);
  stream_->decode();
  // The 128 is the code under which this transaction is declared in the header.
  stream_->setRouteWord(vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 128));
  Job* job = new Job();
  Element* e = job;
  if (!Element::route_decode(*stream_, e) || !stream_->skiprecord()) {
    dprintfx(D_ALWAYS, "%s Could not receive job step from Startd.\n", Starter::step_id);
    delete job;
    status_ = 0;
    return;
  }
  // The ack goes out before the job is assigned, so a job whose sender cannot be answered is
  // dropped and never started. Up to assignJob this handler owns the job, and each failure path
  // deletes it.
  if (!vd::sendAck(*stream_, 1)) {
    dprintfx(D_ALWAYS, "Job -.-.- could not send ack to Startd.\n");
    delete job;
    status_ = 0;
    return;
  }
  starter()->assignJob(job);
}

void SendJobInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received SEND JOB command.\n", Starter::step_id);
  // Before a manager exists the job held by the starter itself is sent, if there is one.
  Job* job = manager() ? manager()->job() : starter()->job();
  stream_->encode();
  stream_->setRouteWord(vd::kRouteStarterJobStep);
  Element* e = job;
  if (!job || !stream_->route(e)) {
    dprintfx(D_ALWAYS, "%s Could not route job, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  int pid = static_cast<int>(getpid());
  // The pid follows the job in the same record, which endofrecord closes; a receiver has to read
  // them in that order.
  if (!xdr_int(stream_->xdrs(), &pid)) {
    dprintfx(D_ALWAYS, "%s Could not route pid %d, errno=%d.\n", Starter::step_id, pid, errno);
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send job, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
  }
}

void QueryJobInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received QUERY JOB command.\n", Starter::step_id);
  stream_->decode();
  QueryParms parms;
  Element* e = &parms;
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "%s Cannot receive query parms, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // Passes over what is left of the request before the stream is turned round for the answer.
  stream_->skiprecord();
  stream_->encode();
  // Without a manager, or without a full job, the client gets just the ending integer, which tells
  // it that no job follows.
  Job* full = manager() ? manager()->fullJob() : nullptr;
  if (full) {
    stream_->setRouteWord(vd::routeWord(vd::kWriterStarter, vd::kDestQueryClient, 31));
    Element* j = full;
    if (!stream_->route(j)) {
      dprintfx(D_ALWAYS, "%s Cannot send job to client, errno=%d.\n", Starter::step_id, errno);
      status_ = 0;
      return;
    }
  }
  if (!vd::sendEndingInteger(*stream_)) {
    dprintfx(D_ALWAYS, "%s Cannot send ending integer indicator, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
  }
}

// The command itself is the whole message: this handler reads nothing from the stream and sends no
// answer.
void InitiateExecInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received INITIATE EXECUTABLE command.\n", Starter::step_id);
  if (JobMgr* m = manager()) {
    m->initiateExecOrder();
  } else {
    noManager("INITIATE EXECUTABLE");
  }
}

void CompleteJobInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received COMPLETE JOB command.\n", Starter::step_id);
  if (JobMgr* m = manager()) {
    m->completeOrder();
  } else {
    noManager("COMPLETE JOB");
  }
}

void PreemptInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received PREEMPT JOB command.\n", Starter::step_id);
  if (manager()) {
    manager()->preemptOrder();
  } else {
    noManager("PREEMPT JOB");
  }
}

void UnpreemptInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received UNPREEMPT JOB command.\n", Starter::step_id);
  if (manager()) {
    manager()->unpreemptOrder();
  } else {
    noManager("UNPREEMPT JOB");
  }
}

void JobLimitInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Received JOB LIMIT command.\n", Starter::step_id);
  stream_->decode();
  int type = 0;
  if (!xdr_int(stream_->xdrs(), &type)) {
    dprintfx(D_ALWAYS, "%s Could not receive limit type, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  VdLimit* limit = new VdLimit();
  // Set before the decode, so wall clock is the kind that stands unless the decoded data changes
  // it.
  limit->setKind(LIMIT_KIND_WALL_CLOCK);
  Element* e = limit;
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "%s Could not receive limit, errno=%d.\n", Starter::step_id, errno);
    delete limit;
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  // Tested only after the record has been read in full, so the stream is in the same state with or
  // without a manager.
  if (!manager()) {
    noManager("JOB LIMIT");
    delete limit;
    return;
  }
  JobStep* step = dynamic_cast<JobStep*>(manager()->step());
  if (step) {
    VdLimit* target = nullptr;
    // Chooses the step's limit that the message replaces. A JOB_CPU limit with soft 3600 and hard
    // 4000 puts both numbers into jobCpuLimit; a kind not listed leaves target null and the step
    // unchanged.
    switch (limit->kind()) {
      case LIMIT_KIND_JOB_CPU:
        target = &step->stepVars().jobCpuLimit();
        break;
      case LIMIT_KIND_WALL_CLOCK:
        target = &step->stepVars().wallClockLimit();
        break;
      case LIMIT_KIND_CKPT_TIME:
        target = &step->stepVars().ckptTimeLimit();
        break;
      default:
        break;
    }
    if (target) {
      target->setKind(limit->kind());
      target->setValues(limit->soft(), limit->hard());
    }
  }
  // Kind and values have been copied into the step's own limit, so the received object can go.
  delete limit;
  // Runs even when no limit was changed; type was read separately from the limit and is passed on
  // as it came.
  starter()->jobLimitExceeded(type);
}

void StartupFailureInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "%s Receiving startup failure message from child starter.\n", Starter::step_id);
  stream_->decode();
  int pid = 0;
  if (!xdr_int(stream_->xdrs(), &pid)) {
    dprintfx(D_ALWAYS, "%s Could not receive process id from child Starter, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  string message;
  if (!stream_->route(message)) {
    dprintfx(D_ALWAYS, "%s Could not receive startup error message from child Starter, errno=%d.\n",
             Starter::step_id, errno);
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  // Acknowledged before the manager is looked up, so the child starter gets its answer even when
  // there is no manager to tell.
  if (!vd::sendAck(*stream_, 1)) {
    dprintfx(D_ALWAYS, "%s Could not send acknowledgement child Starter, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "%s Received startup failure message from child starter, pid=%d.\n", Starter::step_id, pid);
  if (JobMgr* m = manager()) {
    m->childStartupFailure(pid, message);
  } else {
    dprintfx(D_ALWAYS, "%s Startup failure of pid %d is not for a child of this starter: %s\n", Starter::step_id, pid,
             message.c_str());
  }
}

void TaskInstancePidsUpdateInboundTransAction::do_command() {
  stream_->decode();
  int count = 0;
  if (!xdr_int(stream_->xdrs(), &count)) {
    dprintfx(D_ALWAYS, "%s Could not receive process id from jexd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  // Without a manager the bound is 0, so only an empty update passes, and it is still
  // acknowledged.
  int bound = manager() ? taskInstanceCount(manager()->step()) : 0;
  // Has to come before the vector is sized: a count of -1 cast to size_t would ask for an enormous
  // allocation. With 8 instances a count of 8 passes and 9 is refused. Fewer pids than instances
  // are accepted.
  if (count < 0 || count > bound) {
    // Security: the count is the peer's; nothing beyond it is read.
    dprintfx(D_ALWAYS, "%s Task instance pid count %d refused: the step has %d task instances.\n", Starter::step_id,
             count, bound);
    status_ = 0;
    return;
  }
  std::vector<int> pids(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!xdr_int(stream_->xdrs(), &pids[static_cast<size_t>(i)])) {
      dprintfx(D_ALWAYS, "%s Could not receive process id from jexd, errno=%d.\n", Starter::step_id, errno);
      status_ = 0;
      return;
    }
  }
  stream_->skiprecord();
  // The list text is built only when the debug level will print it.
  if (vd::debugEnabled(D_FULLDEBUG)) {
    std::string list;
    for (int i = 0; i < count; ++i) list += " Task[" + std::to_string(i) + "]=" + std::to_string(pids[static_cast<size_t>(i)]);
    dprintfx(D_FULLDEBUG, "%s Received task instance pids %s from jexd.\n", Starter::step_id, list.c_str());
  }
  if (JobMgr* m = manager()) m->updateTaskPids(pids.data(), count);
  if (!vd::sendAck(*stream_, 1)) {
    dprintfx(D_ALWAYS, "%s Could not send acknowledgement tp jexd, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
  }
}

void SkJobInfoInboundTransaction::do_command() {
  dprintfx(D_STARTER, "%s Receiving request for Sky Loom job info.\n", Starter::step_id);
  // Falls back to the starter's own job, so the request can be answered before a manager exists,
  // as long as a job with a step is there.
  JobStep* step = firstStep(manager() ? manager()->job() : starter()->job());
  if (!step) {
    noManager("Sky Loom job info request");
    status_ = 0;
    return;
  }
  stream_->encode();
  string partition = step->skPartition();
  dprintfx(D_STARTER, "%s Sky Loom partition id %s.\n", Starter::step_id, partition.c_str());
  if (!stream_->route(partition)) {
    dprintfx(D_ALWAYS, "%s Could not send Sky Loom partition id to API, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  string id = step->id();
  dprintfx(D_STARTER, "%s Sky Loom Job Name %s.\n", Starter::step_id, id.c_str());
  // The partition id and the step id form one record; the peer sees it complete only after
  // endofrecord.
  if (!stream_->route(id) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s Could not send Sky Loom job name to API, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
    return;
  }
  int ack = -1;
  // Only the arrival of the ack counts; its value is not examined.
  if (!vd::receiveAck(*stream_, ack)) {
    dprintfx(D_ALWAYS, "%s Could not receive ack or skip record from API, errno=%d.\n", Starter::step_id, errno);
    status_ = 0;
  }
}

void StarterCkptOrderInboundTransaction::do_command() {
  stream_->decode();
  CkptParms* parms = new CkptParms();
  // This reference keeps parms alive through the receive and the manager's call and is released at
  // the end on success and failure alike. Code that keeps parms longer needs a reference of its
  // own.
  parms->get_ref("StarterCkptOrderInboundTransaction");
  bool received = receiveRecord(*stream_, parms) == 0;
  if (!received) {
    status_ = 0;
  } else if (JobMgr* m = manager()) {
    m->ckptOrder(parms);
  } else {
    noManager("checkpoint order");
  }
  parms->rel_ref("StarterCkptOrderInboundTransaction");
}

void StarterCkptUpdateInboundTransaction::do_command() {
  stream_->decode();
  // With a manager the record is of the type tied to it, so processData can act on that manager.
  // The plain type serves to decode the message when there is none.
  CkptUpdateData* record = manager() ? new StarterCkptUpdateData(manager()) : new CkptUpdateData();
  record->get_ref("StarterCkptUpdateInboundTransaction");
  if (decodeRecord(*stream_, record) != 0) {
    dprintfx(D_ALWAYS, "%s Could not receive checkpoint update.\n", Starter::step_id);
    status_ = 0;
    record->rel_ref("StarterCkptUpdateInboundTransaction");
    return;
  }
  // Stays 0 without a manager, so a request is then answered as not accepted instead of being left
  // without a reply.
  int accepted = 0;
  if (JobMgr* m = manager()) {
    record->processData(m->step());
    // Read after processData has run, because the answer is to reflect the outcome of the
    // processing and not the word as received.
    accepted = record->word(3);
  } else {
    noManager("checkpoint update");
  }
  // Only a request gets an answer: the one accepted word.
  if (record->event() == 0 && !vd::sendAck(*stream_, accepted)) status_ = 0;
  record->rel_ref("StarterCkptUpdateInboundTransaction");
}
