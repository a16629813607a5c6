#include "negotiator/user_requests.h"

#include <rpc/xdr.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_set>
#include <utility>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/usage.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/auth/request_owner.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// The answers of the job control requests.
constexpr int kSent = 1;
constexpr int kNotAuthorised = -1;
constexpr int kNothing = 0;

using Orders = std::vector<std::pair<std::string, OutboundTransAction*>>;

bool listed(Vector<string>& list, const std::string& text) {
  for (int i = 0; i < list.size(); ++i)
    if (text == list[i].c_str()) return true;
  return false;
}

bool hostListed(Vector<string>& hosts, const std::string& schedd) {
  for (int i = 0; i < hosts.size(); ++i)
    if (vd::nameCompare(hosts[i].c_str(), schedd.c_str()) == 0) return true;
  return false;
}

// Reads the one record of a request; null (logged) when the body is not
// a `T`. The library refuses at reading a record in which an ordinary
// user names another uid; such a request is answered -1.
template <class T>
T* readRecord(VdStream& s, const char* what, const vd::PeerIdentity& peer) {
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr || !s.skiprecord()) {
    vd::freeElement(e);
    dprintfx(D_ALWAYS, "%s: the request from %s does not read.\n", what, peer.describe().c_str());
    return nullptr;
  }
  T* t = dynamic_cast<T*>(e);
  if (t == nullptr) {
    dprintfx(D_ALWAYS, "%s: %s sent a %s, not the request's record.\n", what, peer.describe().c_str(), e->type_name());
    vd::freeElement(e);
  }
  return t;
}

// The answers to the relayed requests of the last minute, by request code
// and the waiting command's token: a queue daemon relaying another
// cluster's request sends it again when its acknowledgement was cut, and
// the repeat gets the first answer while nothing is done twice (a priority
// adjustment would be added twice).
constexpr double kRelayedKeptSeconds = 60;
struct RelayedAnswer {
  std::string key;
  double at;
  int answer;
};
std::mutex relayed_lock;
std::deque<RelayedAnswer> relayed;

// The key of a request a cluster daemon relays with its route and the
// command's token; "" for any other request, which is never remembered.
std::string relayedKey(const vd::PeerIdentity& peer, CmdParms& p, int code) {
  RemoteCmdParms* route = p.remoteCmdParms();
  if (!peer.isClusterDaemon() || route == nullptr || route->returnNonce().length() == 0) return "";
  return std::to_string(code) + "|" + route->returnNonce().c_str();
}

bool recallRelayed(const std::string& key, const char* what, int* answer) {
  if (key.empty()) return false;
  std::lock_guard<std::mutex> g(relayed_lock);
  double t = now();
  while (!relayed.empty() && relayed.front().at + kRelayedKeptSeconds < t) relayed.pop_front();
  for (const RelayedAnswer& r : relayed) {
    if (r.key != key) continue;
    dprintfx(D_ALWAYS, "%s: the relayed request %s came again; it gets its first answer, %d.\n", what, key.c_str(),
             r.answer);
    *answer = r.answer;
    return true;
  }
  return false;
}

void rememberRelayed(const std::string& key, int answer) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> g(relayed_lock);
  relayed.push_back({key, now(), answer});
}

void queue(Orders& orders) {
  for (auto& o : orders) Scheduler::instance().send(o.first, o.second);
  orders.clear();
}

// Settles a selection request under the model lock: `act` is called for
// each selected step and adds its orders; the answer follows the rules
// (-1 refused, 1 an order queued, 0 nothing to act on).
template <class Act>
int actOnSelection(const char* what, VdSelectParms& p, const Actor& a, Orders& orders, Act act) {
  std::unique_lock<std::shared_mutex> g(model().lock);
  std::vector<StepEntry*> steps;
  if (selectSteps(p, a, steps) < 0) {
    dprintfx(D_ALWAYS, "%s: %s may not act on every step selected; nothing is done.\n", what, a.user.c_str());
    return kNotAuthorised;
  }
  for (StepEntry* e : steps) act(*e);
  dprintfx(D_NEGOTIATE, "%s by %s: %d steps selected, %d orders.\n", what, a.user.c_str(),
           static_cast<int>(steps.size()), static_cast<int>(orders.size()));
  return orders.empty() ? kNothing : kSent;
}

class Cancel : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    VdCancelParms* p = readRecord<VdCancelParms>(*stream_, "Cancel", *peer());
    if (p == nullptr) {
      vd::sendAck(*stream_, kNotAuthorised);
      return;
    }
    std::string key = relayedKey(*peer(), *p, vd::kCmdCancel);
    int answer = kNotAuthorised;
    if (recallRelayed(key, "Cancel", &answer)) {
      vd::freeElement(p);
      vd::sendAck(*stream_, answer);
      return;
    }
    Actor a = actingUser(*peer(), *p);
    Orders orders;
    if (a.valid) {
      answer = actOnSelection("Cancel", *p, a, orders, [&](StepEntry& e) {
        orders.push_back({e.schedd, makeJobRemove(e.id, a.user)});
      });
    }
    vd::freeElement(p);
    queue(orders);
    rememberRelayed(key, answer);
    vd::sendAck(*stream_, answer);
  }
};

class Prio : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    VdPrioParms* p = readRecord<VdPrioParms>(*stream_, "Prio", *peer());
    if (p == nullptr) {
      vd::sendAck(*stream_, kNotAuthorised);
      return;
    }
    std::string key = relayedKey(*peer(), *p, vd::kCmdPrio);
    int answer = kNotAuthorised;
    if (recallRelayed(key, "Prio", &answer)) {
      vd::freeElement(p);
      vd::sendAck(*stream_, answer);
      return;
    }
    Actor a = actingUser(*peer(), *p);
    Orders orders;
    const bool absolute = p->prioType() == VdPrioParms::kAbsolute;
    if (!a.valid) {
      answer = kNotAuthorised;
    } else if ((absolute && (p->value() < 0 || p->value() > 100)) ||
               (!absolute && p->prioType() != VdPrioParms::kAdjust)) {
      dprintfx(D_ALWAYS, "Prio: %s asked for priority %d (type %d); user priorities are 0 to 100.\n", a.user.c_str(),
               p->value(), p->prioType());
      answer = kNothing;
    } else {
      answer = actOnSelection("Prio", *p, a, orders, [&](StepEntry& e) {
        int v = absolute ? p->value() : std::clamp(e.step->prio() + p->value(), 0, 100);
        e.step->setPrio(v);
        model().jobs.changed(e);
        orders.push_back({e.schedd, makeJobPrio(e.id, v)});
      });
    }
    vd::freeElement(p);
    queue(orders);
    rememberRelayed(key, answer);
    vd::sendAck(*stream_, answer);
  }
};

class RunScheduler : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    stream_->decode();
    stream_->skiprecord();
    Scheduler::instance().askCycle("a user asked for a cycle");
    vd::sendAck(*stream_, 0);
  }
};

}  // namespace

Actor actingUser(const vd::PeerIdentity& peer, CmdParms& parms) {
  Actor a;
  string why;
  if (vd::applyRequestOwner(peer, parms, &why) == vd::kOwnerRefused) {
    dprintfx(D_ALWAYS, "%s: %s; it is refused.\n", dprintf_command(), why.c_str());
    return a;
  }
  a.user = parms.userName().c_str();
  if (a.user.empty()) return a;
  a.valid = true;
  a.admin = a.user == "root" || user_is_vd_administrator(a.user.c_str()) != 0;
  return a;
}

int selectSteps(VdSelectParms& p, const Actor& a, std::vector<StepEntry*>& out) {
  JobTable& jobs = model().jobs;
  const bool byUsers = p.userList().size() > 0;
  const bool byHosts = p.hostList().size() > 0;
  auto narrowed = [&](StepEntry& e) {
    return (!byUsers || listed(p.userList(), ownerOf(e))) && (!byHosts || hostListed(p.hostList(), e.schedd));
  };
  std::vector<StepEntry*> named;
  for (int i = 0; i < p.stepList().size(); ++i)
    if (StepEntry* e = jobs.find(p.stepList()[i].c_str())) named.push_back(e);
  for (int i = 0; i < p.jobList().size(); ++i) {
    Job* j = jobs.job(p.jobList()[i].c_str());
    if (j == nullptr) continue;
    UiLink<JobStep>* at = nullptr;
    for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at))
      if (StepEntry* e = jobs.find(s->id().c_str())) named.push_back(e);
  }
  const bool byIds = p.stepList().size() > 0 || p.jobList().size() > 0;
  if (byIds) {
    // A set, not a search of `out`: a command line may name 10^4 ids, and
    // this runs under the model's write lock.
    std::unordered_set<const StepEntry*> taken(out.begin(), out.end());
    for (StepEntry* e : named) {
      if (finalState(e->state) || !narrowed(*e)) continue;
      if (!a.admin && ownerOf(*e) != a.user) return -1;
      if (taken.insert(e).second) out.push_back(e);
    }
    return static_cast<int>(out.size());
  }
  if (!byUsers && !byHosts) return 0;
  if (!a.admin && byUsers) {
    for (int i = 0; i < p.userList().size(); ++i)
      if (a.user != p.userList()[i].c_str()) return -1;
  }
  for (const auto& [schedd, ids] : jobs.jobsBySchedd()) {
    if (byHosts && !hostListed(p.hostList(), schedd)) continue;
    for (const std::string& id : ids) {
      Job* j = jobs.job(id);
      if (j == nullptr) continue;
      UiLink<JobStep>* at = nullptr;
      for (JobStep* s = j->firstStep(at); s != nullptr; s = j->nextStep(at)) {
        StepEntry* e = jobs.find(s->id().c_str());
        if (e == nullptr || finalState(e->state) || !narrowed(*e)) continue;
        // A selection by users and hosts gives an ordinary user his own
        // steps only.
        if (!a.admin && ownerOf(*e) != a.user) continue;
        out.push_back(e);
      }
    }
  }
  return static_cast<int>(out.size());
}

void serveUserHold(VdStream& s, const vd::PeerIdentity& peer, VdHoldParms* h) {
  std::string key = relayedKey(peer, *h, vd::kCmdHold);
  int answer = kNotAuthorised;
  if (recallRelayed(key, "Hold", &answer)) {
    vd::freeElement(h);
    vd::sendAck(s, answer);
    return;
  }
  Actor a = actingUser(peer, *h);
  Orders orders;
  bool released = false;
  if (a.valid && h->holdType() == HOLD_TYPE_SYSTEM && !a.admin) {
    dprintfx(D_ALWAYS, "Hold: %s is no administrator and may not put steps on system hold.\n", a.user.c_str());
  } else if (a.valid && h->holdType() != HOLD_TYPE_USER && h->holdType() != HOLD_TYPE_SYSTEM &&
             h->holdType() != HOLD_TYPE_RELEASE) {
    // The move hold is the queue daemon's alone.
    dprintfx(D_ALWAYS, "Hold: %s asked for hold type %d, which no user request sets.\n", a.user.c_str(), h->holdType());
    answer = kNothing;
  } else if (a.valid) {
    answer = actOnSelection("Hold", *h, a, orders, [&](StepEntry& e) {
      unsigned w = e.step->flags();
      unsigned was = w;
      switch (h->holdType()) {
        case HOLD_TYPE_USER:
          w |= USER_HOLD;
          break;
        case HOLD_TYPE_SYSTEM:
          w |= SYSTEM_HOLD;
          break;
        default:
          // A user hold goes first; only an administrator lifts a system
          // hold, so a step in both needs two releases.
          if (w & USER_HOLD)
            w &= ~USER_HOLD;
          else if (a.admin)
            w &= ~SYSTEM_HOLD;
          break;
      }
      if (w == was && h->holdType() == HOLD_TYPE_RELEASE) return;
      e.step->setFlags(w);
      released = released || w < was;
      orders.push_back({e.schedd, makeJobFlags(e.id, w)});
    });
  }
  vd::freeElement(h);
  queue(orders);
  if (released) Scheduler::instance().trigger("a release");
  rememberRelayed(key, answer);
  vd::sendAck(s, answer);
}

void addUserRequests(CommandTable& table) {
  table.set(vd::kCmdCancel, "Cancel", CommandDriver<Cancel>::run);
  table.set(vd::kCmdPrio, "Prio", CommandDriver<Prio>::run);
  table.set(vd::kCmdRunScheduler, "RunScheduler", CommandDriver<RunScheduler>::run);
}

}  // namespace cm
