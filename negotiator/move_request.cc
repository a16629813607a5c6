// MoveJob 163 (vdmovejob): str target cluster, str job id, the command's
// route record -> int rc, str text. A target this cluster's outbound
// queue daemons do not reach is refused (-2). The job's owner or an administrator
// may move a job whose every step is Idle and not being moved: its steps
// get the move hold in this daemon's copy (so no cycle dispatches them)
// and MoveJobCmd 143 goes to the job's home queue daemon with the route
// record unchanged, whose return token lets the move's outcome reach the
// command from there. The hold ends with ScheddHold type 3, the job's
// removal, or here when the 143 is given up.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "negotiator/user_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// The answers: the queue daemon's codes for the same causes.
constexpr int kMoving = 0;
constexpr int kNotAuthorised = -1;
constexpr int kBadRequest = -2;
constexpr int kStepNotIdle = -32;
constexpr int kJobUnknown = -33;

class MoveJobRequest : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    string cluster, job_id;
    Element* e = nullptr;
    stream_->decode();
    bool read = stream_->route(cluster) && stream_->route(job_id) && Element::route_decode(*stream_, e) &&
                stream_->skiprecord();
    auto* route = dynamic_cast<RemoteCmdParms*>(e);
    if (!read || route == nullptr || cluster.empty() || job_id.empty()) {
      vd::freeElement(e);
      dprintfx(D_ALWAYS, "MoveJob: the request from %s does not read.\n", peer()->describe().c_str());
      answer(kBadRequest, "The move request could not be read.\n");
      return;
    }
    // A target this cluster cannot send to is refused before any hold: a
    // peer may send 163 without the library's check.
    string refusal = vd::moveTargetRefusal(cluster);
    if (!refusal.empty()) {
      vd::freeElement(route);
      dprintfx(D_ALWAYS, "MoveJob: job %s of %s cannot move: %s", job_id.c_str(), peer()->describe().c_str(),
               refusal.c_str());
      answer(kBadRequest, refusal);
      return;
    }
    const std::string user = peer()->userName().c_str();
    const bool admin = peer()->isVandrelAdministrator();
    std::string schedd;
    int rc = kMoving;
    string text;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      rc = check(job_id, user, admin, &text, &schedd);
    }
    if (rc != kMoving) {
      vd::freeElement(route);
      dprintfx(D_ALWAYS, "MoveJob: %s", text.c_str());
      answer(rc, text);
      return;
    }
    auto* move = new VdMoveJobParms();
    move->jobId() = job_id;
    move->clusterName() = cluster;
    move->setRemoteCmdParms(route);
    Scheduler::instance().send(schedd, makeMoveJob(move));
    dprintfx(D_ALWAYS, "MoveJob: %s moves job %s to cluster %s.\n", user.c_str(), job_id.c_str(), cluster.c_str());
    answer(kMoving, "");
  }

 private:
  // Checks the job and, when it may move, puts its steps on move hold.
  // Caller holds the model lock for write.
  static int check(const string& job_id, const std::string& user, bool admin, string* text, std::string* schedd) {
    Job* j = model().jobs.job(job_id.c_str());
    if (j == nullptr) {
      *text = string::format("Job %s cannot be moved: it is not known.\n", job_id.c_str());
      return kJobUnknown;
    }
    Credential* owner = j->credential();
    if (!admin && (owner == nullptr || user != owner->userName().c_str())) {
      *text = string::format("Job %s cannot be moved: only its owner or an administrator may move it.\n", job_id.c_str());
      return kNotAuthorised;
    }
    UiLink<JobStep>* at = nullptr;
    for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) {
      StepEntry* e = model().jobs.find(s->id().c_str());
      int state = e != nullptr ? e->state : s->state();
      if (state != STATE_IDLE) {
        *text = string::format("Job %s cannot be moved: step %s is not Idle.\n", job_id.c_str(), s->id().c_str());
        return kStepNotIdle;
      }
      if (s->flags() & MOVE_JOB_HOLD) {
        *text = string::format("Job %s cannot be moved: it is being moved already.\n", job_id.c_str());
        return kStepNotIdle;
      }
    }
    for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) s->setFlags(s->flags() | MOVE_JOB_HOLD);
    *schedd = j->holderHost().c_str();
    return kMoving;
  }

  void answer(int rc, const string& text) { answerCodeAndText(rc, text); }
};

}  // namespace

void addMoveRequest(CommandTable& table) {
  table.set(vd::kCmdMoveJobRequest, "MoveJob", CommandDriver<MoveJobRequest>::run);
}

}  // namespace cm
