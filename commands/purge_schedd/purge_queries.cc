#include "commands/purge_schedd/purge_queries.h"

#include "vdapi/client/daemon_request.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/attrs_job.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/semaphore.h"

namespace purge {

QueryAnswer::~QueryAnswer() {
  for (Element* e : objects) vd::freeElement(e);
}

}  // namespace purge

namespace {

// TaskVars' numbers (vdapi/model/task_vars.cc).
constexpr int kSpecTaskExecutable = 70801;
constexpr int kSpecTaskExecArgs = 70802;

void freeAll(std::vector<Element*>& objects) {
  for (Element* e : objects) vd::freeElement(e);
  objects.clear();
}

QueryParms* machineQuery() {
  auto* q = new QueryParms();
  q->setQueryFlags(0x1);
  return q;
}

// What the purge reads of a job, beyond the keys that always travel: the
// mail's and the report's values and the steps' states and machines. A
// whole job costs the central manager and this decoder several times more.
const int kJobFields[] = {
    VD_JobName, VD_JobSubmitHost, VD_JobQueueTime, VD_JobCredential, vd::kSpecCredOwner, VD_JobApiFlag,
    VD_JobApiPort, VD_JobStepList, VD_StepListElements,
    // The step; its variables (40053) travel as a container anyway.
    VD_StepPrevState, VD_StepState, VD_StepStartTime, VD_StepCompletionTime, VD_StepCompletionCode,
    VD_StepMachineList, VD_StepDispatchCount, VD_StepNodes, VD_VarsNotification, VD_VarsNotifyUser,
    // Each machine's status in the machine list.
    vd::kSpecStState, vd::kSpecStStartTime,
    // The master task's executable and arguments.
    vd::kSpecNodeTasks, vd::kSpecTaskParallelType, vd::kSpecTaskVars, kSpecTaskExecutable, kSpecTaskExecArgs};

QueryParms* jobQuery(const string& target) {
  auto* q = new QueryParms();
  q->setQueryFlags(0x40);
  q->hostList().insert(target);
  for (int field : kJobFields) q->requestedFields().insert(field);
  return q;
}

}  // namespace

PurgeQueryTransaction::PurgeQueryTransaction(int command, QueryParms* parms, int objectType,
                                             purge::QueryAnswer* answer, Semaphore* done)
    : OutboundTransAction(command, SOCK_TYPE_STREAM), parms_(parms), object_type_(objectType), answer_(answer),
      done_(done) {
  // Asked as a query client asks (writer 1, to the central manager).
  high_kind_ = vd::kWriterLibraryClient;
  low_kind_ = vd::kDestCentralManager;
}

PurgeQueryTransaction::~PurgeQueryTransaction() {
  delete parms_;
  done_->v();
}

void PurgeQueryTransaction::do_command() {
  const char* what = command() == vd::kCmdQueryMachines ? "machine" : "job";
  // The verifier is made for this attempt: the central manager accepts
  // each one once.
  if (vd::signCmdParms(*parms_, command()) != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: the %s query cannot be signed: the munge daemon does not answer.\n",
             dprintf_command(), what);
    status_ = 0;
    return;
  }
  stream_->encode();
  Element* body = parms_;
  if (!stream_->route(body) || !stream_->endofrecord(1)) {
    dprintfx(D_SCHEDD | D_NOHEADER, "The %s query cannot be sent to the central manager.\n", what);
    status_ = 0;
    return;
  }
  stream_->decode();
  stream_->setRouteWord(vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, command()));
  // A whole queue daemon's jobs outgrow an ordinary record; only a proved
  // daemon's answer may.
  stream_->allowDaemonAnswer();
  std::vector<Element*> got;
  for (;;) {
    Element* e = nullptr;
    int r = vd::receiveListElement(*stream_, e);
    if (r == 0) break;
    if (r < 0 || e->sub_type() != object_type_) {
      dprintfx(D_SCHEDD | D_NOHEADER, "The central manager's answer to the %s query is %s after %d objects.\n", what,
               r < 0 ? "cut" : "not of the kind asked for", static_cast<int>(got.size()));
      if (r > 0) vd::freeElement(e);
      freeAll(got);
      status_ = 0;
      return;
    }
    got.push_back(e);
  }
  stream_->skiprecord();
  freeAll(answer_->objects);
  answer_->objects.swap(got);
  answer_->complete = true;
}

int PurgeQueryTransaction::reInit(int) {
  if (retry_.again()) return 1;
  dprintfx(D_SCHEDD | D_NOHEADER, "The %s query failed %d times; it is given up.\n",
           command() == vd::kCmdQueryMachines ? "machine" : "job", retry_.made());
  return 0;
}

QueryMachOutboundTx::QueryMachOutboundTx(purge::QueryAnswer* answer, Semaphore* done)
    : PurgeQueryTransaction(vd::kCmdQueryMachines, machineQuery(), kTypeMachine, answer, done) {}

QueryJobOutboundTx::QueryJobOutboundTx(const string& target, purge::QueryAnswer* answer, Semaphore* done)
    : PurgeQueryTransaction(vd::kCmdQuery, jobQuery(target), kTypeJob, answer, done) {}
