// The collector's inbound transactions: SendVdMachine (19) and
// ScheddShutdown (24) from the queue daemons, StartdUpdate (170) and
// StartdShutdown (171) from the machine daemons. Each takes its part of
// the machine record only; the sender must be a cluster daemon on the
// machine the record names.
#include <rpc/xdr.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/flush.h"
#include "negotiator/scheduler.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/road_mark.h"
#include "vdapi/model/element.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/thread.h"

namespace cm {

int CmInbound::set_thread_control() { return Thread::loseControl(); }

void CmInbound::refuse(const char* why) {
  const vd::PeerIdentity* p = peer();
  dprintfx(D_ALWAYS, "%s: a request from %s is refused: %s.\n", dprintf_command(),
           p ? p->describe().c_str() : "an unknown peer", why);
  dprintfx(D_NLS | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
  vd::noteFilterRefusal();
  status_ = 0;
}

int CmInbound::validateFailure() {
  const vd::PeerIdentity* p = peer();
  dprintfx(D_ALWAYS, "%s: a request from %s is refused: the host is not a machine of the cluster.\n",
           dprintf_command(), p ? p->describe().c_str() : "an unknown peer");
  dprintfx(D_NLS | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
  vd::noteFilterRefusal();
  return InboundTransAction::validateFailure();
}

bool CmInbound::fromClusterDaemon() const {
  const vd::PeerIdentity* p = peer();
  return p != nullptr && p->isClusterDaemon();
}

void CmInbound::answerCodeAndText(int rc, const string& text) {
  stream_->encode();
  string t = text;
  if (!xdr_int(stream_->xdrs(), &rc) || !stream_->route(t) || !stream_->endofrecord(1)) status_ = 0;
}

namespace {

// Reads the one VdMachine of a 19 or 170; null (status 0, logged) when
// the body is not one.
std::shared_ptr<VdMachine> readMachine(VdStream& s, const char* what) {
  Element* e = nullptr;
  s.decode();
  if (!Element::route_decode(s, e) || e == nullptr) {
    vd::freeElement(e);
    dprintfx(D_ALWAYS, "%s: the body is not a machine record.\n", what);
    return nullptr;
  }
  auto* m = dynamic_cast<VdMachine*>(e);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "%s: the body holds a %s, not a machine record.\n", what, e->type_name());
    vd::freeElement(e);
    return nullptr;
  }
  s.skiprecord();
  m->get_ref(what);
  return std::shared_ptr<VdMachine>(m, [what](VdMachine* x) { x->rel_ref(what); });
}

// A queue daemon's 19: the first from one not synchronised makes it
// synchronised, and so does a second in a row whose step total differs
// from the table's when no arrival or step report of that queue daemon
// came in between. The 19 travels apart from the arrivals and reports, so
// under a flow of them the two totals differ in passing; a difference
// that stays while nothing comes in is a step the table lost (or holds
// too many). Caller holds the model lock for write.
void checkStepCount(MachineRecord& r, int total) {
  ScheddEntry& s = model().jobs.schedd(r.name);
  if (s.state == SyncState::kUnsynced) {
    Scheduler::instance().requestSync(r.name, "its first report");
    return;
  }
  if (s.state != SyncState::kSynced) return;
  bool differs = total != model().jobs.stepCount(r.name);
  bool quiet = s.changes == s.changes_at_last_19;
  s.changes_at_last_19 = s.changes;
  if (differs && s.last_19_differed && quiet) {
    s.last_19_differed = false;
    Scheduler::instance().requestSync(
        r.name, "two reports in a row count other steps than the table, and nothing came in between");
    return;
  }
  s.last_19_differed = differs;
}

// 170 and 19 carry a record of the sender's own machine.
template <bool Startd>
class MachineReport : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    const char* what = Startd ? "StartdUpdate" : "SendVdMachine";
    std::shared_ptr<VdMachine> m = readMachine(*stream_, what);
    if (!m) {
      status_ = 0;
      return;
    }
    const char* name = m->name().c_str();
    if (vd::nameCompare(peer()->host.c_str(), name) != 0) {
      refuse("the record names another machine");
      return;
    }
    std::unique_lock<std::shared_mutex> g(model().lock);
    MachineRecord* r = model().find(name);
    if (r == nullptr) {
      g.unlock();
      refuse("the machine is not in the cluster");
      return;
    }
    bool flush_ended = false;
    if (Startd) {
      r->startd = m;
      r->startd_time = now();
      r->startd_wall = static_cast<long long>(vd::Clock::now());
      r->startd_shutdown = false;
      flush_ended = reportEndsFlush(*r, *m);
    } else {
      r->schedd_figures.clear();
      for (int i = 0; i < VdMachine::kScheddFigures; ++i) r->schedd_figures.push_back(m->scheddFigure(i));
      r->schedd_reported = true;
      r->schedd_time = now();
      r->schedd_wall = static_cast<long long>(vd::Clock::now());
      r->schedd_shutdown = false;
      checkStepCount(*r, m->scheddFigure(VdMachine::kTotalSteps));
    }
    std::string reported = r->name;
    g.unlock();
    if (flush_ended) clearFlushMark(reported);
    // Placement reads the new figures in any cycle; the steps already
    // judged meet them again in the next cycle over every step.
    if (Startd) vd::roadMark("cm-machine-report", "");
    if (Startd) Scheduler::instance().trigger("a machine reported", true);
    dprintfx(D_NEGOTIATE, "%s: %s reported by %s.\n", what, reported.c_str(), peer()->describe().c_str());
  }
};

// 24: the sender's own queue daemon ends.
class ScheddShutdown : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    stream_->skiprecord();
    std::unique_lock<std::shared_mutex> g(model().lock);
    if (MachineRecord* r = model().find(peer()->host.c_str())) {
      r->schedd_shutdown = true;
      dprintfx(D_NEGOTIATE, "ScheddShutdown: the queue daemon of %s is down.\n", r->name.c_str());
    }
  }
};

// 171: a machine daemon ends; the string names its machine.
class StartdShutdown : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    string name;
    stream_->decode();
    if (!stream_->route(name)) {
      dprintfx(D_ALWAYS, "StartdShutdown: no machine name in the request.\n");
      status_ = 0;
      return;
    }
    stream_->skiprecord();
    if (vd::nameCompare(peer()->host.c_str(), name.c_str()) != 0) {
      refuse("the request names another machine");
      return;
    }
    std::unique_lock<std::shared_mutex> g(model().lock);
    if (MachineRecord* r = model().find(name.c_str())) {
      r->startd_shutdown = true;
      dprintfx(D_NEGOTIATE, "StartdShutdown: the machine daemon of %s is down.\n", r->name.c_str());
    }
  }
};

}  // namespace

void addCollectorTransactions(CommandTable& table) {
  table.set(vd::kCmdSendVdMachine, "SendVdMachine", CommandDriver<MachineReport<false>>::run);
  table.set(vd::kCmdScheddShutdown, "ScheddShutdown", CommandDriver<ScheddShutdown>::run);
  table.set(vd::kCmdStartdUpdate, "StartdUpdate", CommandDriver<MachineReport<true>>::run);
  table.set(vd::kCmdStartdShutdown, "StartdShutdown", CommandDriver<StartdShutdown>::run);
}

}  // namespace cm
