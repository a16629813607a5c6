// The queue daemons' messages about jobs: JobArrived (7), ResetCM (22),
// ScheddHold (40 with command field 58) and the step reports (114, 9, 99,
// 98, 10, 8, 12, 11). Each names jobs or steps of its sender: a body that
// names another queue daemon's is answered (1 to a report, -1 to the
// others) and changes nothing, since a refusal by a close would stay at
// the head of that queue daemon's queue and hold back everything behind
// it.
#include <rpc/xdr.h>

#include <mutex>
#include <shared_mutex>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "negotiator/user_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// The queue daemon host a step id names ("host.job.step").
std::string hostOfStepId(const std::string& id) {
  // The id is cut from the right because a host name may hold dots itself: "c1.site.org.12.0"
  // loses ".0", then ".12", and gives "c1.site.org". An id with fewer than two dots, such as
  // "12.0", gives an empty string. The test for `last == 0` also keeps `last - 1` from wrapping
  // round.
  size_t last = id.rfind('.');
  if (last == std::string::npos || last == 0) return "";
  size_t job = id.rfind('.', last - 1);
  return job == std::string::npos ? "" : id.substr(0, job);
}

// Takes a job into the table in three stages: decode the job and its ending integer, check that it
// belongs to the sender and the cluster, then insert it under the model lock. A body that does not
// read sets status_ to 0 without an answer; a readable job is answered 1 or -1.
class JobArrived : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || e == nullptr) {
      dprintfx(D_ALWAYS, "JobArrived: the body from %s is not a job.\n", peer()->describe().c_str());
      status_ = 0;
      return;
    }
    // `e` stays the pointer to free until the cast and the rest of the body are known to be good,
    // since `job` is null when another kind of element came.
    Job* job = dynamic_cast<Job*>(e);
    Element* ending = nullptr;
    if (job == nullptr || !Element::route_decode(*stream_, ending) || ending == nullptr ||
        ending->type() != kTypeInteger || !stream_->skiprecord()) {
      dprintfx(D_ALWAYS, "JobArrived: the body from %s is not a job and the ending integer.\n",
               peer()->describe().c_str());
      vd::freeElement(ending);
      vd::freeElement(e);
      status_ = 0;
      return;
    }
    vd::freeElement(ending);
    // The job is still this method's own here and in the cluster check below, so both refusals
    // free it. From insert() on, the table has it.
    if (vd::nameCompare(job->holderHost().c_str(), peer()->host.c_str()) != 0) {
      dprintfx(D_ALWAYS, "JobArrived: %s sent job %s of the queue daemon of %s; it is refused.\n",
               peer()->describe().c_str(), job->id().c_str(), job->holderHost().c_str());
      vd::freeElement(job);
      vd::sendAck(*stream_, -1);
      return;
    }
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      if (model().find(job->holderHost().c_str()) == nullptr) {
        g.unlock();
        dprintfx(D_ALWAYS, "JobArrived: job %s comes from %s, outside the cluster.\n", job->id().c_str(),
                 job->holderHost().c_str());
        vd::freeElement(job);
        vd::sendAck(*stream_, -1);
        return;
      }
      // Both names are copied before insert(), which takes the job over and may free it at once,
      // as it does with a duplicate. `job` must not be touched after that call.
      std::string id = job->id().c_str();
      std::string schedd = job->holderHost().c_str();
      bool refused = false;
      std::vector<std::string> steps = model().jobs.insert(job, now(), false, &refused);
      // insert() only notes the removals it decides on, so they are passed on here, still under
      // the lock and ahead of the return for a refused job.
      sendDuplicateRemovals();
      if (refused) {
        g.unlock();
        vd::sendAck(*stream_, -1);
        return;
      }
      // Counted under the same lock as the insert, so that a comparison with changes_at_last_19
      // sees that something came in. A duplicate that was not entered counts too, as only a
      // refused job returns earlier.
      ++model().jobs.schedd(schedd).changes;
      dprintfx(D_NEGOTIATE, "JobArrived: job %s with %d steps from %s.\n", id.c_str(),
               static_cast<int>(steps.size()), peer()->host.c_str());
    }
    Scheduler::instance().trigger("a job arrived", true);
    vd::sendAck(*stream_, 1);
  }
};

// 22: the sender's queue daemon (re)started; it is synchronised.
class ResetCm : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    // Nothing is read from the body: the sender is known from its connection alone. No answer is
    // sent on either path.
    stream_->skiprecord();
    std::unique_lock<std::shared_mutex> g(model().lock);
    MachineRecord* m = model().find(peer()->host.c_str());
    if (m == nullptr || !m->configured.schedd_host) {
      dprintfx(D_ALWAYS, "ResetCM: %s runs no queue daemon of the cluster; it is ignored.\n",
               peer()->describe().c_str());
      return;
    }
    // `m` points into the model, so the lock is held until the request is made. The name passed on
    // is the model's own for the machine, not the peer's spelling of it.
    Scheduler::instance().requestSync(m->name, "ResetCM");
  }
};

// A report's name for the log ("StepReport114" for one without a name of
// its own).
std::string reportName(int code) {
  const char* n = vd::commandName(code);
  return n != nullptr ? n : "StepReport" + std::to_string(code);
}

// The step reports, one class per code.
template <int kCode>
class StepReport : public CmInbound {
 public:
  using CmInbound::CmInbound;
  // Administrators pass here as well as cluster daemons because whose step it is cannot be known
  // before the body is read; mayReport() decides that afterwards.
  int commandFilter() override {
    const vd::PeerIdentity* p = peer();
    return p != nullptr && (p->isClusterDaemon() || p->isVandrelAdministrator()) ? 0 : 1;
  }
  void do_command() override {
    Report r;
    r.code = kCode;
    string id;
    stream_->decode();
    // The fields are read in wire order: step id, dispatch time, then one more that depends on the
    // code. The first failed read stops the rest. For the other codes completion_code stays 0 and
    // machine stays empty.
    bool ok = stream_->route(id) && xdr_int(stream_->xdrs(), &r.dispatch_time);
    if (ok && r.code == vd::kCmdStepComplete) ok = xdr_int(stream_->xdrs(), &r.completion_code);
    if (ok && r.code == vd::kCmdStepRejected) {
      string machine;
      ok = stream_->route(machine);
      r.machine = machine.c_str();
    }
    if (!ok || !stream_->skiprecord()) {
      dprintfx(D_ALWAYS, "%s: the report from %s does not read.\n", reportName(kCode).c_str(),
               peer()->describe().c_str());
      status_ = 0;
      return;
    }
    r.step_id = id.c_str();
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      StepEntry* e = model().jobs.find(r.step_id);
      // The table's word on the owner goes before the host in the id, which serves only for a step
      // the table does not hold.
      std::string owner = e != nullptr ? e->schedd : hostOfStepId(r.step_id);
      if (!mayReport(owner)) {
        dprintfx(D_ALWAYS, "%s: %s reported step %s of the queue daemon of %s; the report changes nothing.\n",
                 reportName(kCode).c_str(), peer()->describe().c_str(), r.step_id.c_str(), owner.c_str());
      } else {
        dprintfx(D_NEGOTIATE, "%s: step %s, dispatch %d, from %s.\n", reportName(kCode).c_str(), r.step_id.c_str(),
                 r.dispatch_time, peer()->host.c_str());
        applyReport(r, owner.empty() ? std::string(peer()->host.c_str()) : owner);
      }
    }
    vd::sendAck(*stream_, 1);
  }

 private:
  // Caller holds the model lock. The step's queue daemon reports its
  // steps; for a fenced queue daemon an administrator or a daemon of any
  // cluster machine may (the purge tool).
  bool mayReport(const std::string& owner) {
    // Example: a step of host A is reported by a daemon on B. While A is not fenced the answer is
    // false, for an administrator too; once A is fenced, B passes if the model knows it. `p` is
    // not null here, as commandFilter() turned such a peer away.
    const vd::PeerIdentity* p = peer();
    if (p->isClusterDaemon() && vd::nameCompare(p->host.c_str(), owner.c_str()) == 0) return true;
    MachineRecord* m = model().find(owner);
    if (m == nullptr || !m->configured.schedd_fenced) return false;
    return p->isVandrelAdministrator() || (p->isClusterDaemon() && model().find(p->host.c_str()) != nullptr);
  }
};

// 40 with command field 58 from a queue daemon: a hold of its own steps;
// with command field 40 a user's hold or release (user_requests.h). Any
// peer of the cluster may send it: a user's request is answered, not
// refused by the filter.
class ScheddHold : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || e == nullptr || !stream_->skiprecord()) {
      vd::freeElement(e);
      // Answered, not closed: a user's command learns it was refused, and a
      // queue daemon's queue is not held up by a retried close.
      dprintfx(D_ALWAYS, "ScheddHold: the body from %s does not read.\n", peer()->describe().c_str());
      vd::sendAck(*stream_, -1);
      return;
    }
    auto* h = dynamic_cast<VdHoldParms*>(e);
    // This branch comes before the checks for a cluster daemon and a hold type, which apply to
    // field 58 only. It does not free the record, unlike the paths below: `h` is left to
    // serveUserHold().
    if (h != nullptr && h->command() == vd::kCmdHold) {
      serveUserHold(*stream_, *peer(), h);
      return;
    }
    if (h != nullptr && h->command() == 58 && !fromClusterDaemon()) {
      dprintfx(D_ALWAYS, "ScheddHold: %s is no cluster daemon; its queue daemon hold is refused.\n",
               peer()->describe().c_str());
      vd::freeElement(e);
      vd::sendAck(*stream_, -1);
      return;
    }
    // The null test must stay first, here and in the log line, as the others read through `h`. The
    // range check admits only hold types 0 to 3 to the switch below.
    if (h == nullptr || h->command() != 58 || h->holdType() < 0 || h->holdType() > 3) {
      dprintfx(D_ALWAYS, "ScheddHold: %s sent %s; it is refused.\n", peer()->describe().c_str(),
               h == nullptr ? "no hold record" : h->command() != 58 ? "another command field" : "an unknown hold type");
      vd::freeElement(e);
      vd::sendAck(*stream_, -1);
      return;
    }
    std::vector<std::pair<std::string, unsigned>> changed;
    std::string schedd;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      std::vector<StepEntry*> steps;
      bool foreign = false;
      // Steps are gathered first and changed only once all are known to be the sender's: a list
      // with one own step and one foreign step changes neither. Ids the table does not hold are
      // skipped without refusing the request.
      auto add = [&](StepEntry* s) {
        if (s == nullptr) return;
        if (vd::nameCompare(s->schedd.c_str(), peer()->host.c_str()) != 0) foreign = true;
        steps.push_back(s);
      };
      for (int i = 0; i < h->stepList().size(); ++i) add(model().jobs.find(h->stepList()[i].c_str()));
      for (int i = 0; i < h->jobList().size(); ++i) {
        Job* j = model().jobs.job(h->jobList()[i].c_str());
        if (j == nullptr) continue;
        UiLink<JobStep>* at = nullptr;
        for (JobStep* s = j->stepList().first(at); s != nullptr; s = j->stepList().next(at))
          add(model().jobs.find(s->id().c_str()));
      }
      if (foreign) {
        g.unlock();
        dprintfx(D_ALWAYS, "ScheddHold: %s named steps of another queue daemon; nothing changes.\n",
                 peer()->describe().c_str());
        vd::freeElement(e);
        vd::sendAck(*stream_, -1);
        return;
      }
      for (StepEntry* s : steps) {
        unsigned w = s->step->flags();
        switch (h->holdType()) {
          case HOLD_TYPE_USER: w |= USER_HOLD; break;
          case HOLD_TYPE_SYSTEM: w |= SYSTEM_HOLD; break;
          // A release takes off one hold at a time, the user's first. With both USER_HOLD and
          // SYSTEM_HOLD set, the first release leaves SYSTEM_HOLD and a second one clears it.
          case HOLD_TYPE_RELEASE: w = (w & USER_HOLD) ? (w & ~USER_HOLD) : (w & ~SYSTEM_HOLD); break;
          case HOLD_TYPE_MOVE: w &= ~MOVE_JOB_HOLD; break;
        }
        s->step->setFlags(w);
        // Id and flag word are copied out so that the sending below needs no step entry once the
        // lock is gone. One `schedd` is enough, since the foreign check left steps of a single
        // queue daemon.
        changed.push_back({s->id, w});
        schedd = s->schedd;
      }
    }
    // Read before the record is freed, because `h` and `e` are the same object.
    bool released = h->holdType() == HOLD_TYPE_RELEASE || h->holdType() == HOLD_TYPE_MOVE;
    vd::freeElement(e);
    // The whole flag word goes to the queue daemon, not just the bit that changed. If no named
    // step was found the list is empty, nothing is sent, and the answer is still 1. Only a release
    // asks for a cycle, since a hold makes no step startable.
    for (const auto& c : changed) Scheduler::instance().send(schedd, makeJobFlags(c.first, c.second));
    if (released) Scheduler::instance().trigger("a release");
    vd::sendAck(*stream_, 1);
  }
};

}  // namespace

// Applies one report to the table and carries out what the returned ReportEffect asks for. The
// caller holds the model lock. `sender` stands in as the owner only when the table does not hold
// the step.
void applyReport(const Report& r, const std::string& sender) {
  if (r.code == vd::kCmdStepComplete || r.code == vd::kCmdStepDispatched) vd::roadMark("cm-final-report", r.step_id.c_str());
  StepEntry* e = model().jobs.find(r.step_id);
  std::string owner = e != nullptr ? e->schedd : sender;
  ScheddEntry& s = model().jobs.schedd(owner);
  // During a synchronisation the copies are about to be replaced, so the report is kept aside and
  // not applied to the old ones. It is not counted in `changes` here. StepReport still answers 1,
  // so `held` must not be dropped lightly.
  if (s.state == SyncState::kSyncing) {
    s.held.push_back(r);
    return;
  }
  ReportEffect eff = model().jobs.apply(r, now(), rejectMemory());
  // Counted whatever came of it, stale and unknown reports included.
  ++s.changes;
  if (eff.stale) {
    dprintfx(D_NEGOTIATE, "%s: step %s: the report is of an earlier dispatch; nothing changes.\n",
             reportName(r.code).c_str(), r.step_id.c_str());
  }
  if (eff.unknown) {
    dprintfx(D_NEGOTIATE, "%s: step %s is not in the table.\n", reportName(r.code).c_str(), r.step_id.c_str());
    // An unknown step does not by itself lead to a synchronisation; apply() decides that through
    // sync_owner, and otherwise the report is only logged.
    if (eff.sync_owner) Scheduler::instance().requestSync(owner, "a report for an unknown step");
  }
  // The effects are not exclusive: one report may ask for both a re-read of the step and a cycle.
  if (eff.refresh) Scheduler::instance().send(owner, makeRefresh(owner, r.step_id));
  if (eff.cycle) Scheduler::instance().trigger("a step report", true, true);
}

// Each report code appears twice in its line, as the table's key and as the template argument. The
// two must agree, because Report::code is taken from the template argument and not from the
// message.
void addJobTransactions(CommandTable& table) {
  table.set(vd::kCmdJobArrivedCM, "JobArrived", CommandDriver<JobArrived>::run);
  table.set(vd::kCmdResetCM, "ResetCM", CommandDriver<ResetCm>::run);
  table.set(vd::kCmdHold, "ScheddHold", CommandDriver<ScheddHold>::run);
  // Codes without a name of their own are named by their number.
  table.set(vd::kCmdStepReport114, "StepReport114", CommandDriver<StepReport<vd::kCmdStepReport114>>::run);
  table.set(vd::kCmdStepReport9, "StepReport9", CommandDriver<StepReport<vd::kCmdStepReport9>>::run);
  table.set(vd::kCmdStepReport99, "StepReport99", CommandDriver<StepReport<vd::kCmdStepReport99>>::run);
  table.set(vd::kCmdStepReport98, "StepReport98", CommandDriver<StepReport<vd::kCmdStepReport98>>::run);
  table.set(vd::kCmdStepComplete, "StepComplete", CommandDriver<StepReport<vd::kCmdStepComplete>>::run);
  // The constant says Dispatched, but the log knows this code as StepRemoved, and applyReport()
  // marks it as a final report together with StepComplete.
  table.set(vd::kCmdStepDispatched, "StepRemoved", CommandDriver<StepReport<vd::kCmdStepDispatched>>::run);
  table.set(vd::kCmdStepReport12, "StepReport12", CommandDriver<StepReport<vd::kCmdStepReport12>>::run);
  table.set(vd::kCmdStepRejected, "StepRejected", CommandDriver<StepReport<vd::kCmdStepRejected>>::run);
}

}  // namespace cm
