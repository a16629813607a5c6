// The master's orders to the machine daemon (45-48, 85, 86, 61, 111, 112,
// 67, 36) and the keyboard daemon's datagram 28.
//
// Security: the master's orders come from a daemon of this machine only
// (uid 0 or the Vandrel account on this host); a datagram 28 only from
// uid 0 or the Vandrel account, which the kernel's credentials prove.
// Anyone else is refused by the filter before the request is read.
#include "common/command_driver.h"
#include "startd/inbound.h"
#include "startd/machine_control.h"
#include "startd/startd.h"
#include "startd/step_manager.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/protocol_reset.h"

namespace startd {
namespace {

bool fromLocalDaemon(const InboundTransAction& t) {
  const vd::PeerIdentity* p = t.peer();
  return p != nullptr && p->isLocalDaemon();
}

Startd& daemon() { return *Startd::theStartd; }

class MasterOrder : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return fromLocalDaemon(*this) && Startd::theStartd ? 0 : 1; }

 protected:
  void badInput(const char* what) {
    dprintfx(D_ALWAYS, "%s from the master: %s; nothing is changed.\n", transaction_name(routeFlag() & 0xFFFFFF), what);
    status_ = 0;
  }
  // Reads the routed CtlParms of 85, 86 and 61; null after badInput.
  CtlParms* readParms() {
    stream_->decode();
    Element* e = nullptr;
    if (!Element::route_decode(*stream_, e) || !e) {
      if (e) vd::freeElement(e);
      badInput("the control record could not be read");
      return nullptr;
    }
    auto* parms = dynamic_cast<CtlParms*>(e);
    if (!parms) {
      vd::freeElement(e);
      badInput("the record is not a control record");
      return nullptr;
    }
    stream_->skiprecord();
    return parms;
  }
};

// 45, 46, 47, 48: the header alone.
template <int kCode>
class MachineOrderIn : public MasterOrder {
 public:
  using MasterOrder::MasterOrder;
  void do_command() override {
    stream_->skiprecord();
    MachineControl& c = daemon().control();
    switch (kCode) {
      case vd::kCmdDrainSchedd: c.drain(); break;
      case vd::kCmdResumeSchedd: c.resume(); break;
      case vd::kCmdFlushSchedd: c.flush(); break;
      default: c.suspend(); break;
    }
    daemon().requestUpdate();
  }
};

// 85 and 86: the classes to drain or resume.
template <bool kDrain>
class ClassOrderIn : public MasterOrder {
 public:
  using MasterOrder::MasterOrder;
  void do_command() override {
    CtlParms* parms = readParms();
    if (!parms) return;
    std::vector<std::string> names;
    for (int i = 0; i < parms->classList().size(); ++i) {
      if (parms->classList()[i].length() > 0) names.push_back(parms->classList()[i].c_str());
    }
    vd::freeElement(parms);
    if (names.empty()) return badInput("the class list is empty");
    daemon().control().drainClasses(names, kDrain);
    daemon().requestUpdate();
  }
};

// 61: an accounting event; every running step's usage goes at once. With
// A_DETAIL each running step also records the event in its usage.
class AcctEventIn : public MasterOrder {
 public:
  using MasterOrder::MasterOrder;
  void do_command() override {
    CtlParms* parms = readParms();
    if (!parms) return;
    std::string name = parms->eventName().c_str();
    vd::freeElement(parms);
    if (daemon().accountingFlags() & kAcctDetail) {
      int n = daemon().steps().captureEvent(name);
      dprintfx(D_ALWAYS, "Accounting event \"%s\": recorded for %d running steps, whose usage is reported.\n",
               name.c_str(), n);
      return;
    }
    dprintfx(D_ALWAYS, "Accounting event \"%s\": the running steps' usage is reported.\n", name.c_str());
    daemon().steps().accountAll();
  }
};

// 111 (logs) and 112 (saved logs): an integer element, 1 on and 0 off,
// answered with 1.
template <bool kLogs>
class LogSwitchIn : public MasterOrder {
 public:
  using MasterOrder::MasterOrder;
  void do_command() override {
    stream_->decode();
    Element* e = nullptr;
    int on = 0;
    if (!Element::route_decode(*stream_, e) || !e || !e->to_int(on)) {
      if (e) vd::freeElement(e);
      return badInput("the request holds no integer");
    }
    vd::freeElement(e);
    stream_->skiprecord();
    if (kLogs) {
      if (Printer* p = Printer::defPrinter()) {
        if (on) p->enablePrint(1);
        dprintfx(D_ALWAYS, "Logging is switched %s by the master.\n", on ? "on" : "off");
        if (!on) p->enablePrint(0);
      }
    } else {
      daemon().setSavelogs(on != 0);
    }
    if (!vd::sendAck(*stream_, 1)) status_ = 0;
  }
};

// 67: the new central manager's name.
class CmNotifyIn : public MasterOrder {
 public:
  using MasterOrder::MasterOrder;
  void do_command() override {
    stream_->decode();
    string name;
    if (!stream_->route(name)) return badInput("no central manager name could be read");
    stream_->skiprecord();
    if (name.length() == 0) return badInput("the central manager name is empty");
    daemon().newCentralManager(name.c_str());
  }
};

class ProtocolResetIn : public InProtocolResetCommand {
 public:
  using InProtocolResetCommand::InProtocolResetCommand;
  int commandFilter() override { return fromLocalDaemon(*this) ? 0 : 1; }
};

// 28: keyboard or mouse activity, the header alone.
class KeyboardIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override {
    const vd::PeerIdentity* p = peer();
    bool ok = p && p->method == vd::PeerMethod::kUnixDatagram && (p->uid == 0 || p->uid == SorvaneUid) &&
              Startd::theStartd;
    if (!ok)
      dprintfx(D_ALWAYS, "XEvent from %s is refused.\n", p ? p->describe().c_str() : "an unknown peer");
    return ok ? 0 : 1;
  }
  void do_command() override {
    stream_->skiprecord();
    daemon().control().keyboardActivity();
    dprintfx(D_FULLDEBUG, "Keyboard activity reported.\n");
  }
};

template <class T>
void add(CommandTable& table, int code) {
  table.set(code, transaction_name(code), &CommandDriver<T>::run);
}

}  // namespace

void addMasterOrders(CommandTable& table) {
  add<MachineOrderIn<vd::kCmdDrainSchedd>>(table, vd::kCmdDrainSchedd);
  add<MachineOrderIn<vd::kCmdResumeSchedd>>(table, vd::kCmdResumeSchedd);
  add<MachineOrderIn<vd::kCmdFlushSchedd>>(table, vd::kCmdFlushSchedd);
  add<MachineOrderIn<vd::kCmdSuspend>>(table, vd::kCmdSuspend);
  add<ClassOrderIn<true>>(table, vd::kCmdDrainClass);
  add<ClassOrderIn<false>>(table, vd::kCmdResumeClass);
  add<AcctEventIn>(table, vd::kCmdAcctEvent);
  add<LogSwitchIn<true>>(table, vd::kCmdLogsControl);
  add<LogSwitchIn<false>>(table, vd::kCmdSavelogControl);
  add<CmNotifyIn>(table, vd::kCmdCMNotify);
  add<ProtocolResetIn>(table, vd::kCmdProtocolReset);
  add<KeyboardIn>(table, vd::kCmdXEvent);
}

}  // namespace startd
