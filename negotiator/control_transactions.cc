// The master's requests and the central manager's notice to it:
// GetActiveSchedds (14) from the master of a cluster machine; the log
// switches (111, 112) and ProtocolReset (36) only from this machine's own
// master; CMnotify (67) sent to it at start-up.
#include <mutex>
#include <shared_mutex>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/protocol_reset.h"

namespace cm {

namespace {

bool fromLocalDaemon(const InboundTransAction& t) {
  const vd::PeerIdentity* p = t.peer();
  return p != nullptr && p->isLocalDaemon();
}

// 14: the machines whose queue daemon is up, in machine-list order, as
// string elements closed by the ending integer.
class GetActiveSchedds : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromClusterDaemon() ? 0 : 1; }
  void do_command() override {
    stream_->skiprecord();
    std::vector<std::string> up;
    {
      std::shared_lock<std::shared_mutex> g(model().lock);
      double at = now();
      for (const MachineRecord& m : model().machines())
        if (model().scheddState(m, at) != 7) up.push_back(m.name);
    }
    stream_->encode();
    bool ok = true;
    for (const std::string& name : up) {
      Element* e = Element::allocate_string(string(name.c_str()));
      ok = ok && stream_->route(e);
      vd::freeElement(e);
    }
    if (!ok || !vd::sendEndingInteger(*stream_)) status_ = 0;
  }
};

// 111 (logs) and 112 (saved logs): an integer element, 0 off and 1 on,
// answered with 1.
template <bool Logs>
class LogSwitch : public CmInbound {
 public:
  using CmInbound::CmInbound;
  int commandFilter() override { return fromLocalDaemon(*this) ? 0 : 1; }
  void do_command() override {
    Element* e = nullptr;
    int on = 0;
    stream_->decode();
    if (!Element::route_decode(*stream_, e) || e == nullptr || !e->to_int(on)) {
      vd::freeElement(e);
      dprintfx(D_ALWAYS, "%s: the request holds no integer.\n", Logs ? "LogsControl" : "SavelogControl");
      status_ = 0;
      return;
    }
    vd::freeElement(e);
    stream_->skiprecord();
    if (Logs) {
      if (Printer* p = Printer::defPrinter()) {
        if (on) p->enablePrint(1);
        dprintfx(D_ALWAYS, "Logging is switched %s by the master.\n", on ? "on" : "off");
        if (!on) p->enablePrint(0);
      }
    } else {
      dprintfx(D_ALWAYS, "Saving of logs is switched %s by the master.\n", on ? "on" : "off");
    }
    if (!vd::sendAck(*stream_, 1)) status_ = 0;
  }
};

// 36 from this machine's master only.
class ProtocolReset : public InProtocolResetCommand {
 public:
  using InProtocolResetCommand::InProtocolResetCommand;
  int set_thread_control() override { return Thread::loseControl(); }
  int commandFilter() override { return fromLocalDaemon(*this) ? 0 : 1; }
};

// 67: this host's name to this machine's master; no answer is read.
class CmNotify : public OutboundTransAction {
 public:
  explicit CmNotify(const string& host) : OutboundTransAction(vd::kCmdCMNotify, SOCK_TYPE_STREAM), host_(host) {
    high_kind_ = vd::kWriterCentralManager;
    low_kind_ = vd::kDestNone;
  }
  void do_command() override {
    stream_->encode();
    if (!stream_->route(host_) || !stream_->endofrecord(1)) status_ = 0;
  }
  // One retry.
  int reInit(int attempt) override { return attempt < 2 ? 1 : 0; }

 private:
  string host_;
};

}  // namespace

void notifyOwnMaster() {
  static const char* const kFn = "void cm::notifyOwnMaster()";
  auto* own = dynamic_cast<VdMachine*>(Machine::get_machine(OfficialHostname.c_str()));
  if (own == nullptr) {
    dprintfx(D_ALWAYS, "%s: this machine (%s) is not known; no CMnotify is sent.\n", kFn, OfficialHostname.c_str());
    return;
  }
  auto* t = new CmNotify(OfficialHostname);
  t->get_ref(kFn);
  if (!own->queueStreamMaster(t)) dprintfx(D_ALWAYS, "%s: CMnotify could not be queued.\n", kFn);
  t->rel_ref(kFn);
}

void addControlTransactions(CommandTable& table) {
  table.set(vd::kCmdGetActiveSchedds, "GetActiveSchedds", CommandDriver<GetActiveSchedds>::run);
  table.set(vd::kCmdLogsControl, "LogsControl", CommandDriver<LogSwitch<true>>::run);
  table.set(vd::kCmdSavelogControl, "SavelogControl", CommandDriver<LogSwitch<false>>::run);
  table.set(vd::kCmdProtocolReset, "ProtocolReset", CommandDriver<ProtocolReset>::run);
}

}  // namespace cm
