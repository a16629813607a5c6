/*
 * Marks machines as flushed on an administrator's request and tells the queue daemons of the steps
 * that hold them. The request is all or nothing: names are checked against the model first, the
 * marks go to the state file, then into the model, and the failure orders are built under that
 * same write lock but sent after it is released. A later report from a restarted, empty machine
 * daemon removes the mark from the model through reportEndsFlush, and clearFlushMark removes it
 * from the file.
 */
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "negotiator/flush.h"
#include "negotiator/schedd_orders.h"
#include "negotiator/scheduler.h"
#include "negotiator/state_file.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace cm {

namespace {

constexpr int kFlushed = 1;
constexpr int kNotAuthorised = -1;
constexpr int kNothing = 0;

// 169: a string vector element of machines, no parameter record; the
// connection's own identity must be an administrator's.
class FlushMachines : public CmInbound {
 public:
  using CmInbound::CmInbound;
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    Vector<string> names(0, 5);
    // The tests run left to right, so e is used only once it has decoded to something, and names
    // is filled before e is freed.
    bool read = Element::route_decode(*stream_, e) && e != nullptr && e->to_vector(names) && stream_->skiprecord();
    vd::freeElement(e);
    if (!read) {
      dprintfx(D_ALWAYS, "FlushMachines: the request from %s is not a list of machines.\n", peer()->describe().c_str());
      vd::sendAck(*stream_, kNothing);
      return;
    }
    if (!peer()->isVandrelAdministrator()) {
      dprintfx(D_ALWAYS, "FlushMachines: %s is no administrator; nothing is flushed.\n", peer()->describe().c_str());
      vd::sendAck(*stream_, kNotAuthorised);
      return;
    }
    std::vector<std::string> machines;
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      for (int i = 0; i < names.size(); ++i) {
        MachineRecord* r = model().find(names[i].c_str());
        // One unknown name refuses the whole request before anything is marked, so a mistyped list
        // leaves no half-done flush.
        if (r == nullptr) {
          g.unlock();
          dprintfx(D_ALWAYS, "FlushMachines: %s is no machine of the cluster; nothing is flushed.\n", names[i].c_str());
          vd::sendAck(*stream_, kNothing);
          return;
        }
        machines.push_back(r->name);
      }
    }
    // An empty list and a failed write both answer 0, and the model is not yet touched in either
    // case.
    if (machines.empty() || !stateFile().setFlushed(machines, static_cast<long long>(time(nullptr)))) {
      vd::sendAck(*stream_, kNothing);
      return;
    }
    std::vector<std::pair<std::string, OutboundTransAction*>> orders;
    {
      std::unique_lock<std::shared_mutex> g(model().lock);
      long long since = static_cast<long long>(time(nullptr));
      for (const std::string& m : machines) model().flushed[m] = since;
      for (const std::string& id : model().jobs.holding()) {
        StepEntry* s = model().jobs.find(id);
        if (s == nullptr || !s->has_dispatch || finalState(s->state)) continue;
        std::vector<std::string> on;
        // The test is against all marks, not just the machines named now, so a step still holding
        // a machine from an earlier flush gets an order again, with both machines in one list if
        // it holds both.
        for (const auto& [machine, count] : s->dispatch.machines)
          if (model().flushed.count(machine) != 0) on.push_back(machine);
        if (!on.empty()) orders.push_back({s->schedd, makeMachineFailure(s->id, on)});
      }
    }
    for (const std::string& m : machines)
      dprintfx(D_ALWAYS, "FlushMachines: %s flushes %s.\n", peer()->describe().c_str(), m.c_str());
    for (auto& o : orders) Scheduler::instance().send(o.first, o.second);
    vd::sendAck(*stream_, kFlushed);
  }
};

}  // namespace

void loadFlushes() { model().flushed = stateFile().flushed(); }

bool reportEndsFlush(const MachineRecord& r, const VdMachine& m) {
  auto it = model().flushed.find(r.name);
  // The start must be strictly later than the mark: with a mark at 1000, a daemon started at 1000
  // keeps the flush and one started at 1001 with nothing running ends it.
  if (it == model().flushed.end() || m.startdRunning() != 0 || m.startdStartTime() <= it->second) return false;
  model().flushed.erase(it);
  dprintfx(D_ALWAYS, "StartdUpdate: the machine daemon of %s started after its flush and runs nothing; the flush ends.\n",
           r.name.c_str());
  return true;
}

void clearFlushMark(const std::string& machine) { stateFile().clearFlushed(machine); }

void addFlushRequest(CommandTable& table) {
  table.set(vd::kCmdFlushMachines, "FlushMachines", CommandDriver<FlushMachines>::run);
}

}  // namespace cm
