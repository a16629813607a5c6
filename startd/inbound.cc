/*
 * Receives the requests of queue daemons and starters and turns them into calls on the step
 * manager. fillCommandTable binds command codes to transaction classes. For a request,
 * commandFilter first judges the peer by its transport identity; do_command then decodes the
 * record, applies the checks that need its content, calls the manager and sends the answer if the
 * command has one. ScheddOrder and StarterRequest supply the filter and the step check for the two
 * kinds of sender. The manager is one shared pointer, so setInboundManager has to run before
 * fillCommandTable, which passes it on.
 */
#include "startd/inbound.h"

#include <string>
#include <vector>

#include "common/command_driver.h"
#include "startd/element_bytes.h"
#include "startd/outbound.h"
#include "startd/step_manager.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/ckpt_transactions.h"

namespace startd {
namespace {

StepManager* manager_ = nullptr;

// The filter line, for refusals made after the request was read.
void logRefusal() {
  dprintfx(D_NLS | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
}

// Common base of the transactions: reading helpers, the answer and two ways to fail. The helpers
// report failure by setting status_ to 0, which does not leave do_command, so a caller must return
// right after refuse() or badInput().
class StartdTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;

 protected:
  StepManager& mgr() { return *manager_; }
  // A connection without a peer identity yields a default-constructed one, so the checks need no
  // null test.
  const vd::PeerIdentity& who() {
    static const vd::PeerIdentity kNobody;
    const vd::PeerIdentity* p = peer();
    return p ? *p : kNobody;
  }
  bool readString(std::string& out) {
    string s;
    if (!stream_->route(s)) return false;
    out = s.c_str();
    return true;
  }
  bool readInt(int& v) { return xdr_int(stream_->xdrs(), &v) != 0; }
  void answer(int v) {
    if (!vd::sendAck(*stream_, v)) status_ = 0;
  }
  void refuse() {
    logRefusal();
    status_ = 0;
  }
  void badInput(const char* what) {
    dprintfx(D_ALWAYS, "%s from %s: %s.\n", transaction_name(routeFlag() & 0xFFFFFF), who().host.c_str(), what);
    status_ = 0;
  }
  // Reads the step id and refuses a sender that `mayAct` does not accept
  // for that step; false after a refusal.
  bool readStepChecked(std::string& id,
                       bool (StepManager::*mayAct)(const std::string&, const vd::PeerIdentity&)) {
    // Consumes the step id alone: callers read their remaining fields after it and then call
    // skiprecord themselves.
    stream_->decode();
    if (!readString(id)) {
      badInput("the step id could not be read");
      return false;
    }
    if (!(mgr().*mayAct)(id, who())) {
      refuse();
      return false;
    }
    return true;
  }
};

// Orders from a queue daemon: only daemons of the cluster get past the
// filter; do_command checks the step's own queue daemon.
class ScheddOrder : public StartdTransaction {
 public:
  using StartdTransaction::StartdTransaction;
  int commandFilter() override { return who().isClusterDaemon() ? 0 : 1; }

 protected:
  // Reads the step id and checks the sender; false after a refusal.
  bool readStep(std::string& id) { return readStepChecked(id, &StepManager::isStepsQueueDaemon); }
};

class JobStartIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e) {
      if (e) vd::freeElement(e);
      badInput("the job could not be read");
      return;
    }
    if (e->sub_type() != kTypeJob) {
      vd::freeElement(e);
      badInput("the record is not a job");
      return;
    }
    stream_->skiprecord();
    Job* job = static_cast<Job*>(e);
    // Security: only a daemon of the job's own queue daemon host may start
    // it here.
    if (vd::nameCompare(who().host.c_str(), job->holderHost().c_str()) != 0) {
      vd::freeElement(job);
      refuse();
      return;
    }
    std::string id;
    UiLink<JobStep>* c = nullptr;
    // Copied before the job is handed over, since the log lines and startAccepted need it later; a
    // job without steps leaves it empty.
    if (JobStep* s = job->stepList().first(c)) id = s->id().c_str();
    std::string why;
    vd::roadMark("startd-jobstart", id.c_str());
    // Ownership passes here: the early returns above free the job, but from this call on it is
    // neither freed nor used, even when the result is not 1.
    int rc = mgr().jobStart(job, &why);
    if (rc != 1) vd::roadMark("startd-jobstart-refused", id.c_str());
    if (rc != 1) dprintfx(D_ALWAYS, "JobStart of %s from %s answered %d: %s.\n", id.c_str(), who().host.c_str(), rc,
                          why.c_str());
    answer(rc);
    if (rc == 1) mgr().startAccepted(id);
  }
};

class InitiateExecIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    std::string id;
    if (!readStep(id)) return;
    stream_->skiprecord();
    answer(mgr().initiateExec(id));
  }
};

class VerifyJobIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    std::string id;
    int time = 0;
    if (!readStep(id)) return;
    if (!readInt(time)) return badInput("the dispatch time could not be read");
    stream_->skiprecord();
    answer(mgr().verify(id, time));
  }
};

// 53, 56, 89: one step id, one int answered.
template <int kCode>
class StepAnswerIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    std::string id;
    if (!readStep(id)) return;
    stream_->skiprecord();
    // Each instance takes one fixed branch. A code other than remove or vacate falls through to
    // completeJob, so a further instance needs its own branch.
    int rc = kCode == vd::kCmdStartdRemove ? mgr().remove(id)
             : kCode == vd::kCmdStartdVacate ? mgr().vacate(id)
                                               : mgr().completeJob(id);
    if (rc == 0) dprintfx(D_ALWAYS, "%s: step %s is not known here.\n", transaction_name(kCode), id.c_str());
    answer(rc);
  }
};

// 95, 96: one step id, nothing answered. (17 is in tool_requests.cc:
// the purge tool sends it too.)
template <int kCode>
class StepNoAnswerIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    std::string id;
    if (!readStep(id)) return;
    stream_->skiprecord();
    mgr().preempt(id, kCode == vd::kCmdJobResume);
  }
};

class ExtendLimitsIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    std::string id;
    long long seconds = 0;
    int hard = 0, soft = 0;
    if (!readStep(id)) return;
    if (!vd_linux_xdr_int64_t(stream_->xdrs(), &seconds) || !readInt(hard) || !readInt(soft))
      return badInput("the limit increments could not be read");
    stream_->skiprecord();
    dprintfx(D_ALWAYS, "%s: wall clock limits extended by %lld seconds (hard %d, soft %d).\n", id.c_str(), seconds,
             hard, soft);
    // This command has no answer, so a step that does not run here is only logged, not reported to
    // the sender.
    if (!mgr().extendWallClock(id, seconds, hard, soft))
      dprintfx(D_ALWAYS, "%s: ExtendWallClockLimits for a step that does not run here is ignored.\n", id.c_str());
  }
};

class CkptOrderIn : public ScheddOrder {
 public:
  using ScheddOrder::ScheddOrder;
  void do_command() override {
    // Reference counted instead of on the stack, because ckptOrder receives the pointer. The
    // reference taken here is released on both early returns; on success it is not released here
    // and goes with the order to the manager.
    RelayedCkptOrder* order = new RelayedCkptOrder(mgr(), who().host.c_str());
    order->get_ref("ckpt order");
    if (decodeRecord(*stream_, order) != 0) {
      order->rel_ref("ckpt order");
      return badInput("the checkpoint order could not be read");
    }
    // The step id is inside the order, so this check can only follow the decode, and readStep does
    // not fit.
    if (!mgr().isStepsQueueDaemon(order->stepId().c_str(), who())) {
      order->rel_ref("ckpt order");
      return refuse();
    }
    // Sent before the manager acts: 1 says that the order was received, not that a checkpoint was
    // made.
    answer(1);
    mgr().ckptOrder(order, who().host.c_str());
  }
};

// Requests from starters. The filter admits a daemon identity only: a
// Unix peer as root or the Vandrel account, or a daemon of this machine
// over TCP (a starter that fell back from the Unix socket).
class StarterRequest : public StartdTransaction {
 public:
  using StartdTransaction::StartdTransaction;
  int commandFilter() override {
    const vd::PeerIdentity& p = who();
    if (p.method == vd::PeerMethod::kUnixStream) return p.uid == 0 || p.uid == SorvaneUid ? 0 : 1;
    return p.isLocalDaemon() ? 0 : 1;
  }

 protected:
  bool readStep(std::string& id) { return readStepChecked(id, &StepManager::isStepsStarter); }
};

// The pid can be compared only for a Unix peer, so a starter that came over TCP passes the filter
// but is refused here.
class AvailableStarterIn : public StarterRequest {
 public:
  using StarterRequest::StarterRequest;
  void do_command() override {
    stream_->decode();
    int pid = 0;
    if (!readInt(pid)) return badInput("the pid could not be read");
    stream_->skiprecord();
    // Security: a starter announces itself, never another process.
    if (who().method != vd::PeerMethod::kUnixStream || who().pid != pid || !mgr().isOurStarter(pid)) return refuse();
    mgr().availableStarter(pid);
  }
};

// Exchange in steps: the step id comes in, 1 or 0 goes out, then for 1 the job's bytes go out and
// an acknowledgement comes in. starterHasJob waits for that acknowledgement, so a transfer that
// broke off is not taken for a delivered job.
class SendJobStepIn : public StarterRequest {
 public:
  using StarterRequest::StarterRequest;
  void do_command() override {
    stream_->decode();
    std::string id;
    if (!readString(id)) return badInput("the step id could not be read");
    stream_->skiprecord();
    std::vector<char> bytes;
    // For a sender that is not the step's starter, jobForStarter is never asked. It gets the
    // answer 0, just as when there is no job to give, instead of a refusal.
    bool known = mgr().isStepsStarter(id, who()) && mgr().jobForStarter(id, bytes);
    answer(known ? 1 : 0);
    if (!known || status_ == 0) return;
    stream_->encode();
    stream_->setRouteWord(0x45000058);
    datum d = {bytes.data(), static_cast<int>(bytes.size())};
    if (!stream_->route(&d) || !stream_->endofrecord(1)) {
      status_ = 0;
      return;
    }
    int got = 0;
    if (!vd::receiveAck(*stream_, got)) {
      status_ = 0;
      return;
    }
    mgr().starterHasJob(id);
  }
};

class StarterStatusIn : public StarterRequest {
 public:
  using StarterRequest::StarterRequest;
  void do_command() override {
    std::string id;
    if (!readStep(id)) return;
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e || e->sub_type() != kTypeStep) {
      if (e) vd::freeElement(e);
      return badInput("the step could not be read");
    }
    stream_->skiprecord();
    std::string why;
    vd::roadMark("startd-status", id.c_str());
    // The step is passed by reference and freed right after the call, so the manager must copy
    // whatever it keeps.
    bool ok = mgr().starterStatus(id, *static_cast<Step*>(e), &why);
    vd::freeElement(e);
    // The answer 1 follows only a report the manager took; a rejected one ends with status 0 and
    // no answer.
    if (!ok) return badInput(why.c_str());
    answer(1);
  }
};

class CkptUpdateIn : public StarterRequest {
 public:
  using StarterRequest::StarterRequest;
  void do_command() override {
    CkptUpdateData record;
    if (decodeRecord(*stream_, &record) != 0) return badInput("the checkpoint record could not be read");
    if (!mgr().isStepsStarter(record.stepId().c_str(), who())) return refuse();
    answer(mgr().ckptUpdate(record));
  }
};

// 116, 117: a step id (and for 116 a pid), answered 1.
template <int kCode>
class TaskNoticeIn : public StarterRequest {
 public:
  using StarterRequest::StarterRequest;
  void do_command() override {
    std::string id;
    if (!readStep(id)) return;
    int pid = 0;
    // Only the master task notice carries a pid; for the other, nothing more is read and 0 is
    // logged.
    if (kCode == vd::kCmdMasterTaskStarted && !readInt(pid)) return badInput("the pid could not be read");
    stream_->skiprecord();
    dprintfx(D_STARTD, "%s: %s (%d).\n", id.c_str(), transaction_name(kCode), pid);
    answer(1);
  }
};

// The request names no step, so the filter is the only check of the sender. The failure is logged
// and acknowledged; the step manager is not told.
class SwitchTableFailureIn : public StarterRequest {
 public:
  using StarterRequest::StarterRequest;
  void do_command() override {
    stream_->decode();
    std::string adapter;
    if (!readString(adapter)) return badInput("the adapter could not be read");
    stream_->skiprecord();
    dprintfx(D_ALWAYS, "The switch table of adapter %s failed.\n", adapter.c_str());
    answer(1);
  }
};

// T and code are given separately, so for classes that are templates over a command code both must
// name the same one; otherwise a remove request could run the vacate branch.
template <class T>
void add(CommandTable& table, int code) {
  table.set(code, transaction_name(code), &CommandDriver<T>::run);
}

}  // namespace

void setInboundManager(StepManager* manager) { manager_ = manager; }

void fillCommandTable(CommandTable& table) {
  table.clear();
  add<JobStartIn>(table, vd::kCmdJobStart);
  add<InitiateExecIn>(table, vd::kCmdInitiateExecutable);
  add<VerifyJobIn>(table, vd::kCmdVerifyJob);
  add<StepAnswerIn<vd::kCmdStartdRemove>>(table, vd::kCmdStartdRemove);
  add<StepAnswerIn<vd::kCmdStartdVacate>>(table, vd::kCmdStartdVacate);
  add<StepAnswerIn<vd::kCmdCompleteJob>>(table, vd::kCmdCompleteJob);
  add<StepNoAnswerIn<vd::kCmdJobPreempt>>(table, vd::kCmdJobPreempt);
  add<StepNoAnswerIn<vd::kCmdJobResume>>(table, vd::kCmdJobResume);
  add<ExtendLimitsIn>(table, vd::kCmdJobModify);
  add<CkptOrderIn>(table, vd::kCmdCkptOrder);
  add<AvailableStarterIn>(table, vd::kCmdAvailableStarter);
  add<SendJobStepIn>(table, vd::kCmdSendJobStep);
  add<StarterStatusIn>(table, vd::kCmdJobStatus);
  add<CkptUpdateIn>(table, vd::kCmdCkptUpdate);
  add<TaskNoticeIn<vd::kCmdMasterTaskStarted>>(table, vd::kCmdMasterTaskStarted);
  add<TaskNoticeIn<vd::kCmdUserTasksTerminated>>(table, vd::kCmdUserTasksTerminated);
  add<SwitchTableFailureIn>(table, vd::kCmdSwitchTableFailure);
  addMasterOrders(table);
  // Runs last so that its entry for 17 is the one that stays. The pointer is copied by this call,
  // so a manager set afterwards would not reach addToolRequests.
  addToolRequests(table, manager_);
}

}  // namespace startd
