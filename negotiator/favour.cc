/*
 * Serves the two favour requests and keeps the lists they change. One template handles both
 * command codes: it decodes the record, checks the sender, gathers user names or step ids, writes
 * them to the state file, and only then changes the lists in memory and re-sorts the waiting
 * steps. The job table asks isFavoured when it builds a step's sort key, so a change to the lists
 * reaches the order through reorderAll.
 */
#include "negotiator/favour.h"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/scheduler.h"
#include "negotiator/state_file.h"
#include "negotiator/user_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// 160 and 161: the record, then int 1 changed, -1 not an administrator,
// 0 nothing to change (or the state file could not be written).
template <int kCode>
class FavourRequest : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    const char* what = kCode == vd::kCmdFavorUser ? "FavorUser" : "FavorJob";
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || e == nullptr || !stream_->skiprecord()) {
      vd::freeElement(e);
      dprintfx(D_ALWAYS, "%s: the request from %s does not read.\n", what, peer()->describe().c_str());
      vd::sendAck(*stream_, -1);
      return;
    }
    auto* p = dynamic_cast<VdFavorParms*>(e);
    bool users = kCode == vd::kCmdFavorUser;
    // Both requests arrive as a VdFavorParms, so the cast alone would let a user record through on
    // the job code; the sub type tells them apart.
    if (p == nullptr || (users ? e->sub_type() != kTypeFavoruserParms : e->sub_type() != kTypeFavorjobParms)) {
      dprintfx(D_ALWAYS, "%s: %s sent a %s, not the request's record.\n", what, peer()->describe().c_str(),
               e->type_name());
      vd::freeElement(e);
      vd::sendAck(*stream_, -1);
      return;
    }
    Actor a = actingUser(*peer(), *p);
    int answer = -1;
    // Rights come before the favour type, so a sender without them gets -1 even when the type is
    // unknown.
    if (!a.valid || !a.admin) {
      dprintfx(D_ALWAYS, "%s: %s is no administrator; nothing changes.\n", what,
               a.valid ? a.user.c_str() : peer()->describe().c_str());
    } else if (p->favorType() != VdFavorParms::kFavor && p->favorType() != VdFavorParms::kUnfavor) {
      dprintfx(D_ALWAYS, "%s: favour type %d is not known; nothing changes.\n", what, p->favorType());
      answer = 0;
    } else {
      answer = apply(users, *p, what);
    }
    // p points into e, so the record is freed only after apply has copied its names.
    vd::freeElement(e);
    vd::sendAck(*stream_, answer);
  }

 private:
  // The names the request lists: users, or the steps named and every
  // step of the jobs named that the table holds. Written to the state
  // file first, then taken into memory.
  int apply(bool users, VdFavorParms& p, const char* what) {
    const bool on = p.favorType() == VdFavorParms::kFavor;
    std::vector<std::string> names;
    {
      // A share of the lock is enough for the lookups, and it is released before the state file is
      // written.
      std::shared_lock<std::shared_mutex> g(model().lock);
      if (users) {
        for (int i = 0; i < p.userList().size(); ++i) names.push_back(p.userList()[i].c_str());
      } else {
        for (int i = 0; i < p.stepList().size(); ++i) {
          std::string id = p.stepList()[i].c_str();
          // Favouring needs a step the table holds. Unfavouring also accepts an id that is only on
          // the list, so a step that has left the table can still be taken off.
          if (model().jobs.find(id) != nullptr || (!on && favour().steps.count(id) != 0)) names.push_back(id);
        }
        for (int i = 0; i < p.jobList().size(); ++i) {
          Job* j = model().jobs.job(p.jobList()[i].c_str());
          if (j == nullptr) continue;
          UiLink<JobStep>* at = nullptr;
          for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) names.push_back(s->id().c_str());
        }
      }
    }
    if (names.empty()) {
      dprintfx(D_ALWAYS, "%s: the request names nothing the table holds; nothing changes.\n", what);
      return 0;
    }
    FavourKind kind = users ? FavourKind::kUser : FavourKind::kStep;
    // A failed write ends here with memory untouched, so the lists do not run ahead of the file.
    if (!stateFile().setFavoured(kind, names, on)) return 0;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      std::set<std::string>& list = users ? favour().users : favour().steps;
      for (const std::string& n : names) {
        if (on)
          list.insert(n);
        else
          list.erase(n);
      }
      // The favoured mark is part of each stored sort key, so the keys are rebuilt under the same
      // write lock that changed the list.
      model().jobs.reorderAll();
    }
    dprintfx(D_NEGOTIATE, "%s: %d %s %s.\n", what, static_cast<int>(names.size()), users ? "users" : "steps",
             on ? "favoured" : "no longer favoured");
    Scheduler::instance().trigger("the favour lists changed");
    return 1;
  }
};

}  // namespace

FavourLists& favour() {
  static FavourLists lists;
  return lists;
}

bool isFavoured(const StepEntry& e) {
  const FavourLists& f = favour();
  if (f.users.empty() && f.steps.empty()) return false;
  if (f.steps.count(e.id) != 0) return true;
  if (f.users.empty()) return false;
  // The owner is read through the job; an entry without a job or a credential is not favoured by
  // user.
  Credential* c = e.job != nullptr ? e.job->credential() : nullptr;
  return c != nullptr && f.users.count(c->userName().c_str()) != 0;
}

void loadFavour() {
  favour().users = stateFile().favoured(FavourKind::kUser);
  favour().steps = stateFile().favoured(FavourKind::kStep);
}

void addFavourRequests(CommandTable& table) {
  table.set(vd::kCmdFavorUser, "FavorUser", CommandDriver<FavourRequest<vd::kCmdFavorUser>>::run);
  table.set(vd::kCmdFavorJob, "FavorJob", CommandDriver<FavourRequest<vd::kCmdFavorJob>>::run);
}

}  // namespace cm
