// vdmodify's request (35): the queue daemon checks neither the state of a
// step nor who asks, so every rule is checked here. Each accepted step
// gets a JobModify of its own with the words that apply to it; the answer
// is 0, or the first refusal's code and a code and a text per refused
// step.
#include <rpc/xdr.h>
#include <time.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/scheduler.h"
#include "negotiator/user_requests.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

// Refusal codes, one per refused step.
constexpr int kNotAuthorised = 1;
constexpr int kUnknownStep = 2;
constexpr int kWrongState = 3;
constexpr int kBadValue = 4;
constexpr int kClassStanza = 2;
constexpr int kKindMask = 0xFFF;

struct Answer {
  int rc = 0;
  std::vector<int> codes;
  std::vector<std::string> texts;
};

// The answers of the last requests, so that a relay that sends a request
// again (its final skip failed after an error answer) does not have an
// additive change applied twice.
struct Remembered {
  std::string key;
  double at;
  Answer answer;
};
std::mutex memory_lock;
std::deque<Remembered> memory;

double rememberSeconds() {
  int v = atoi(param("STREAM_TIMEOUT").c_str());
  return v > 0 ? v : 60;
}

std::string requestKey(const vd::PeerIdentity& peer, VdModifyParms& p) {
  std::string key =
      std::string(peer.host.c_str()) + "|" + p.userName().c_str() + "|" + std::to_string(p.requestTime()) + "|";
  for (int i = 0; i < p.words().size(); ++i) key += std::to_string(p.words()[i]) + "=" + p.texts()[i].c_str() + ";";
  key += "|";
  for (int i = 0; i < p.stepList().size(); ++i) key += std::string(p.stepList()[i].c_str()) + ",";
  return key;
}

bool recall(const std::string& key, Answer* out) {
  std::lock_guard<std::mutex> g(memory_lock);
  double t = now();
  while (!memory.empty() && memory.front().at + rememberSeconds() < t) memory.pop_front();
  for (const Remembered& r : memory)
    if (r.key == key) {
      *out = r.answer;
      return true;
    }
  return false;
}

void remember(const std::string& key, const Answer& a) {
  std::lock_guard<std::mutex> g(memory_lock);
  memory.push_back({key, now(), a});
}

Element* copyValue(Element* v) {
  if (v == nullptr) return nullptr;
  if (v->type() == kTypeString) {
    string s;
    return Element::allocate_string(v->to_string(s));
  }
  long long n = 0;
  if (v->type() == kTypeInt64 && v->to_int64(n)) return Element::allocate_int64(n);
  int i = 0;
  if (v->to_int(i)) return Element::allocate_int(i);
  return nullptr;
}

bool idle(int state) { return state == STATE_IDLE || state == STATE_IDLE_15; }

// Checks one word against one step: 0, or the refusal's code and text.
int check(int kind, Element* value, const StepEntry& e, const Actor& a, const std::string& owner, std::string* why) {
  const bool adminKind = kind == MODIFY_WALL_CLOCK_LIMIT || kind == MODIFY_PREEMPTABLE || kind == MODIFY_SYSPRIO;
  if (kind < MODIFY_EXECUTION_FACTOR || kind > MODIFY_SK_ROTATE) {
    *why = "modification " + std::to_string(kind) + " is not known";
    return kBadValue;
  }
  if (adminKind ? !a.admin : (!a.admin && a.user != owner)) {
    *why = a.user + " may not make this change to step " + e.id;
    return kNotAuthorised;
  }
  const bool running = vd::holdsDispatchMachines(e.state);
  if (!(idle(e.state) || (kind == MODIFY_WALL_CLOCK_LIMIT && running))) {
    *why = "step " + e.id + " is not in a state that allows the change";
    return kWrongState;
  }
  string text;
  int n = 0;
  long long big = 0;
  switch (kind) {
    case MODIFY_CLASS:
    case MODIFY_ACCOUNT:
    case MODIFY_SK_SHAPE:
    case MODIFY_SK_PARTITION:
      if (value == nullptr || value->type() != kTypeString || value->to_string(text).empty()) {
        *why = "the value is not a name";
        return kBadValue;
      }
      if (kind == MODIFY_CLASS) {
        VdConfig* s = VdConfig::find_stanza(text, kClassStanza);
        if (s == nullptr) {
          *why = std::string("class \"") + text.c_str() + "\" has no class stanza";
          return kBadValue;
        }
        s->rel_ref(0);
      }
      return 0;
    case MODIFY_CONSUMABLE_MEMORY:
      if (value == nullptr || !value->to_int64(big) || big < 0) {
        *why = "the value is not a size";
        return kBadValue;
      }
      return 0;
    default:
      if (value == nullptr || !value->to_int(n) || n < 0 || (kind == MODIFY_PREEMPTABLE && n > 1)) {
        *why = "the value is out of range";
        return kBadValue;
      }
      return 0;
  }
}

// The flags a wall-clock extension carries: the hard and the soft limit
// each when set and not yet passed, and 0x1000 for a running step, whose
// primary machine gets the extension.
int wallClockWord(StepEntry& e) {
  int word = MODIFY_WALL_CLOCK_LIMIT;
  VdLimit& l = e.step->stepVars().wallClockLimit();
  long long ran = 0;
  if (vd::holdsDispatchMachines(e.state) && e.step->dispatchTime() > 0)
    ran = static_cast<long long>(::time(nullptr)) - e.step->dispatchTime();
  if (l.hard() >= 0 && ran < l.hard()) word |= kModifyHard;
  if (l.soft() >= 0 && ran < l.soft()) word |= kModifySoft;
  if (vd::holdsDispatchMachines(e.state)) word |= kModifyGangApi;
  return word;
}

// Applies an accepted word to this daemon's copy as the queue daemon
// applies it to the stored step, so that matching (its resource
// requirements) and listings see the change before any synchronisation.
void applyToCopy(int word, Element* value, StepEntry& e) {
  e.step->applyModification(word, value);
  // A fixed system priority is what every cycle gives the step from now
  // on: a listing shows it at once, not only once a cycle has seen the
  // step (a held one is seen by none).
  if ((word & kKindMask) == MODIFY_SYSPRIO && (e.step->flags() & SYSPRIO_FIXED) != 0) e.q_sysprio = e.step->qSysprio();
  // The shape key, the order and the next cycle follow the copy.
  model().jobs.changed(e);
}

// JobModify 35 to the queue daemon: one step, its accepted words. It has
// no answer: delivered once written.
class JobModifyOrder : public OutboundTransAction {
 public:
  explicit JobModifyOrder(VdModifyParms* p) : OutboundTransAction(vd::kCmdJobModify, SOCK_TYPE_STREAM), parms_(p) {
    high_kind_ = vd::kWriterCentralManager;
    low_kind_ = vd::kDestQueueDaemon;
  }
  ~JobModifyOrder() override { vd::freeElement(parms_); }
  void do_command() override {
    stream_->encode();
    Element* e = parms_;
    if (!stream_->route(e) || !stream_->endofrecord(1)) status_ = 0;
  }
  int reInit(int) override { return 1; }

 private:
  VdModifyParms* parms_;
};

class Modify : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    VdModifyParms* p = nullptr;
    if (Element::route_decode(*stream_, e) && e != nullptr && stream_->skiprecord())
      p = dynamic_cast<VdModifyParms*>(e);
    if (p == nullptr) {
      dprintfx(D_ALWAYS, "Modify: the request from %s does not read.\n", peer()->describe().c_str());
      vd::freeElement(e);
      Answer a;
      a.rc = kNotAuthorised;
      a.codes.push_back(kNotAuthorised);
      a.texts.push_back("The modification request could not be read.\n");
      send(a);
      return;
    }
    Actor actor = actingUser(*peer(), *p);
    std::string key = requestKey(*peer(), *p);
    Answer answer;
    if (recall(key, &answer)) {
      dprintfx(D_ALWAYS, "Modify: %s sent the same request again; it gets the first answer.\n",
               peer()->describe().c_str());
      vd::freeElement(p);
      send(answer);
      return;
    }
    std::vector<std::pair<std::string, OutboundTransAction*>> orders;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      for (int i = 0; i < p->stepList().size(); ++i) {
        std::string id = p->stepList()[i].c_str();
        StepEntry* st = model().jobs.find(id);
        int code = 0;
        std::string why;
        if (!actor.valid) {
          code = kNotAuthorised;
          why = "the request names another user";
        } else if (st == nullptr || finalState(st->state)) {
          code = kUnknownStep;
          why = "step " + id + " is not known";
        } else {
          Job* j = model().jobs.job(st->job_id);
          std::string owner = j != nullptr && j->credential() ? j->credential()->userName().c_str() : "";
          for (int w = 0; w < p->words().size() && code == 0; ++w)
            code = check(p->words()[w] & kKindMask, p->values()[w], *st, actor, owner, &why);
        }
        if (code != 0) {
          if (answer.rc == 0) answer.rc = code;
          answer.codes.push_back(code);
          answer.texts.push_back("vdmodify: " + why + ".\n");
          continue;
        }
        auto* order = new VdModifyParms();
        order->userName() = actor.user.c_str();
        order->stepList().insert(string(id.c_str()));
        for (int w = 0; w < p->words().size(); ++w) {
          int word = p->words()[w];
          if ((word & kKindMask) == MODIFY_WALL_CLOCK_LIMIT) word = wallClockWord(*st);
          order->add(word, copyValue(p->values()[w]), p->texts()[w]);
          applyToCopy(word, p->values()[w], *st);
        }
        orders.push_back({st->schedd, new JobModifyOrder(order)});
      }
    }
    vd::freeElement(p);
    for (auto& o : orders) Scheduler::instance().send(o.first, o.second);
    dprintfx(D_NEGOTIATE, "Modify by %s: %d steps changed, %d refused.\n", actor.user.c_str(),
             static_cast<int>(orders.size()), static_cast<int>(answer.codes.size()));
    if (!orders.empty()) Scheduler::instance().trigger("a step was modified");
    remember(key, answer);
    send(answer);
  }

 private:
  void send(const Answer& a) {
    if (!vd::sendAck(*stream_, a.rc)) {
      status_ = 0;
      return;
    }
    if (a.rc == 0) return;
    IntVectorElement codes;
    StringVectorElement texts;
    for (int c : a.codes) codes.append(c);
    for (const std::string& t : a.texts) texts.append(string(t.c_str()));
    Element* ce = &codes;
    Element* te = &texts;
    if (!stream_->route(ce) || !stream_->route(te) || !stream_->endofrecord(1)) status_ = 0;
  }
};

}  // namespace

void addModifyRequest(CommandTable& table) { table.set(vd::kCmdJobModify, "Modify", CommandDriver<Modify>::run); }

}  // namespace cm
