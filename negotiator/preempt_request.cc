// vdpreempt's request (162): int op (0 preempt, 1 resume), int method (0
// su, 1 vc, 2 rm, 3 sh, 4 uh), users, hosts, jobs (job or step ids) -> int
// rc, str text. Only an administrator acts. A suspension (su) is the one
// preemption a resume undoes, and only this daemon's: the steps it
// suspended are kept in the state file, written before the answer, so
// that a restart leaves them resumable. An entry leaves when its step is
// resumed or ends.
#include <rpc/xdr.h>

#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "negotiator/state_file.h"
#include "negotiator/user_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// The answers.
constexpr int kDone = 0;
constexpr int kNotAuthorised = -1;
constexpr int kNothingSelected = -2;
constexpr int kUnknown = -3;
constexpr int kNotKept = -4;

// The steps this daemon's suspensions preempted. Caller holds the model
// lock.
std::set<std::string>& preempted() {
  static std::set<std::string> ids;
  return ids;
}

// A step left the set's reach (it ended): its entry goes, on disk too.
void forgetEnded(const std::string& id) {
  if (preempted().erase(id) == 0) return;
  stateFile().setPreempted({id}, false);
}

using Orders = std::vector<std::pair<std::string, OutboundTransAction*>>;

// The order of `op` and `method` for one selected step, and what it
// changes here: the set, or the hold a sh or uh sets in this daemon's
// copy. Caller holds the model lock for write.
OutboundTransAction* order(StepEntry& e, int op, int method, const std::string& user) {
  if (op == 1) {
    preempted().erase(e.id);
    return makeJobResume(e.id);
  }
  switch (method) {
    case 0:
      preempted().insert(e.id);
      return makeJobPreempt(e.id);
    case 1:
      return makeJobTerminate(e.id, user, 1);
    case 2:
      return makeJobTerminate(e.id, user, 0);
    case 3:
      e.step->setFlags(e.step->flags() | SYSTEM_HOLD);
      return makeJobTerminate(e.id, user, 3);
    default:
      e.step->setFlags(e.step->flags() | USER_HOLD);
      return makeJobTerminate(e.id, user, 2);
  }
}

class PreemptJobs : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    int op = -1, method = -1;
    Vector<string> users(0, 5), hosts(0, 5), jobs(0, 5);
    stream_->decode();
    if (!xdr_int(stream_->xdrs(), &op) || !xdr_int(stream_->xdrs(), &method) || !stream_->route(users) ||
        !stream_->route(hosts) || !stream_->route(jobs) || !stream_->skiprecord()) {
      dprintfx(D_ALWAYS, "PreemptJobs: the request from %s does not read.\n", peer()->describe().c_str());
      answerCodeAndText(kUnknown, "The preempt request could not be read.\n");
      return;
    }
    const vd::PeerIdentity* p = peer();
    if (!p->isVandrelAdministrator()) {
      dprintfx(D_ALWAYS, "PreemptJobs: %s is no administrator.\n", p->describe().c_str());
      answerCodeAndText(kNotAuthorised, "Only a Vandrel administrator may preempt or resume job steps.\n");
      return;
    }
    if (op < 0 || op > 1 || method < 0 || method > 4) {
      answerCodeAndText(kUnknown, string::format("Preempt operation %d with method %d is not known.\n", op, method));
      return;
    }
    VdCancelParms sel;
    for (int i = 0; i < users.size(); ++i) sel.userList().insert(users[i]);
    for (int i = 0; i < hosts.size(); ++i) sel.hostList().insert(hosts[i]);
    // The list holds job and step ids alike: each is looked up as both.
    for (int i = 0; i < jobs.size(); ++i) {
      sel.stepList().insert(jobs[i]);
      sel.jobList().insert(jobs[i]);
    }
    Actor a;
    a.valid = true;
    a.admin = true;
    a.user = p->userName().c_str();
    Orders orders;
    int count = 0;
    bool kept = true;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      std::vector<StepEntry*> steps;
      selectSteps(sel, a, steps);
      std::vector<StepEntry*> acted;
      std::vector<std::string> ids;
      for (StepEntry* e : steps) {
        bool resumable = e->state == STATE_PREEMPTED && preempted().count(e->id) != 0;
        if (op == 1 ? !resumable : e->state != STATE_RUNNING) continue;
        acted.push_back(e);
        ids.push_back(e->id);
      }
      count = static_cast<int>(acted.size());
      // A suspension is noted on disk before its orders go: a step
      // suspended but not noted could never be resumed. A resume's entries
      // go whether or not the file takes it (a stale entry resumes nothing).
      if (op == 0 && method == 0 && !ids.empty()) kept = stateFile().setPreempted(ids, true);
      if (op == 1 && !ids.empty()) stateFile().setPreempted(ids, false);
      if (kept)
        for (StepEntry* e : acted) orders.push_back({e->schedd, order(*e, op, method, a.user)});
    }
    for (auto& o : orders) Scheduler::instance().send(o.first, o.second);
    dprintfx(D_NEGOTIATE, "PreemptJobs by %s: op %d, method %d, %d steps.\n", a.user.c_str(), op, method, count);
    if (!kept) {
      answerCodeAndText(kNotKept, "The suspension could not be written to the state file; no job step was preempted.\n");
      return;
    }
    if (count == 0) {
      answerCodeAndText(kNothingSelected, op == 1 ? "No job step preempted by this central manager was selected.\n"
                                                  : "No running job step was selected.\n");
      return;
    }
    answerCodeAndText(kDone, string::format(op == 1 ? "%d job step(s) will be resumed.\n"
                                                    : "%d job step(s) will be preempted.\n",
                                            count));
  }
};

}  // namespace

int loadPreempted() {
  preempted() = stateFile().preempted();
  model().jobs.setEndHook(forgetEnded);
  return static_cast<int>(preempted().size());
}

void addPreemptRequest(CommandTable& table) {
  table.set(vd::kCmdPreemptJobs, "PreemptJobs", CommandDriver<PreemptJobs>::run);
}

}  // namespace cm
