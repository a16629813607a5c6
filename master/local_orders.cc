/*
 * Carries orders from the master to the daemons of its own machine. A Master method takes
 * daemonListLock for read, checks that the daemon's slot in daemonList is filled, and builds a
 * transaction that queueLocal puts on that daemon's queue. The transaction's do_command writes the
 * record: empty, a control record, or an on/off integer that is answered. Transactions and control
 * records are reference counted, so a method holds what it works on until the queueing is over.
 */
#include "master/local_orders.h"

#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/lock_trace.h"

namespace {

constexpr char kListLock[] = "daemon_list_lock";

// Any slot other than kStartd gives the queue daemon, so the central manager's slot must not be
// passed; sendSwitch names that destination itself.
int destinationOf(int slot) {
  return slot == Master::kStartd ? vd::kDestMachineDaemon : vd::kDestQueueDaemon;
}

}  // namespace

SimpleOrderCommand::SimpleOrderCommand(int command, int destination) : OutboundTransAction(command, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterMaster;
  low_kind_ = destination;
}

void SimpleOrderCommand::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) status_ = 0;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "virtual void SimpleOrderCommand::do_command()", stream_->get_fd());
}

ParmsOrderCommand::ParmsOrderCommand(int command, CtlParms* parms)
    : OutboundTransAction(command, SOCK_TYPE_STREAM), parms_(parms) {
  high_kind_ = vd::kWriterMaster;
  low_kind_ = vd::kDestMachineDaemon;
  // The command can stay queued after the method that built it has dropped its own reference, so
  // it holds one for as long as it lives.
  parms_->get_ref(nullptr);
}

ParmsOrderCommand::~ParmsOrderCommand() { parms_->rel_ref(nullptr); }

void ParmsOrderCommand::do_command() {
  stream_->encode();
  Element* e = parms_;
  if (!stream_->route(e)) {
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) status_ = 0;
}

BinaryControlCommand::BinaryControlCommand(int command, int value, int destination)
    : OutboundTransAction(command, SOCK_TYPE_STREAM), value_(value) {
  high_kind_ = vd::kWriterMaster;
  low_kind_ = destination;
}

// Sends the switch, then waits for the integer answer. A failed send is just logged; status_
// depends on whether the answer can be read and its record skipped, and the answer's value is not
// looked at. Only 1 counts as on.
void BinaryControlCommand::do_command() {
  const char* name = transaction_name(command_);
  dprintfx(D_FULLDEBUG, "Turning %s %s.\n", name, value_ == 1 ? "on" : "off");
  stream_->encode();
  Element* e = Element::allocate_int(value_ == 1 ? 1 : 0);
  if (!stream_->route(e)) dprintfx(D_ALWAYS, "Error sending control value for %s command\n", name);
  vd::freeElement(e);
  if (!stream_->endofrecord(1)) dprintfx(D_ALWAYS, "Unable to send endofrecord for %s command\n", name);
  stream_->decode();
  int answer = 0;
  status_ = xdr_int(stream_->xdrs(), &answer) ? 1 : 0;
  if (status_) status_ = stream_->skiprecord() ? 1 : 0;
}

// The attempt number is ignored: retry_ does the counting, and as it belongs to this object, a new
// switch starts with its full number of repeats.
int BinaryControlCommand::reInit(int) { return retry_.again() ? 1 : 0; }

// The reference taken first and dropped last covers a transaction that comes straight from new: if
// the machine or its queue is not found, the last line lets it go instead of leaking it.
void Master::queueLocal(int slot, OutboundTransAction* t) {
  t->get_ref(nullptr);
  string host = localHost();
  VdMachine* m = dynamic_cast<VdMachine*>(Machine::get_machine(host.c_str()));
  if (m) {
    MachineQueue* q = slot == kStartd ? m->queueSet().startdQueue(m->name().c_str())
                                      : m->queueSet().scheddQueue(m->name().c_str());
    if (q) {
      q->enQueue(t, m);
      q->rel_ref();
    }
  }
  t->rel_ref(nullptr);
}

// Target 1 means the queue daemon, 2 the machine daemon and 3 both: with 3 the machine daemon's
// order is queued first. The two orders carry the same command code and differ in destination.
// Another value queues nothing.
void Master::sendDrainCommand(int target) {
  if (noDaemonsOption) return;
  // Held until the orders are queued, so that a writer of daemonList cannot empty a slot between
  // the test and the queueing.
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendDrainCommand(int)", kListLock);
  if ((target == 2 || target == 3) && daemonList[kStartd])
    queueLocal(kStartd, new SimpleOrderCommand(vd::kCmdDrainSchedd, vd::kDestMachineDaemon));
  if ((target == 1 || target == 3) && daemonList[kSchedd])
    queueLocal(kSchedd, new SimpleOrderCommand(vd::kCmdDrainSchedd, vd::kDestQueueDaemon));
}

void Master::sendResumeCommand(int target) {
  if (noDaemonsOption) return;
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendResumeCommand(int)", kListLock);
  if ((target == 2 || target == 3) && daemonList[kStartd])
    queueLocal(kStartd, new SimpleOrderCommand(vd::kCmdResumeSchedd, vd::kDestMachineDaemon));
  if ((target == 1 || target == 3) && daemonList[kSchedd])
    queueLocal(kSchedd, new SimpleOrderCommand(vd::kCmdResumeSchedd, vd::kDestQueueDaemon));
}

void Master::sendFlushCommand() {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendFlushCommand()", kListLock);
  if (daemonList[kStartd]) queueLocal(kStartd, new SimpleOrderCommand(vd::kCmdFlushSchedd, vd::kDestMachineDaemon));
}

void Master::sendSuspendCommand() {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendSuspendCommand()", kListLock);
  if (daemonList[kStartd]) queueLocal(kStartd, new SimpleOrderCommand(vd::kCmdSuspend, vd::kDestMachineDaemon));
}

void Master::sendAcctEventCommand(CtlParms* parms) {
  parms->get_ref(nullptr);
  {
    vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendAcctEventCommand(CtlParms*)", kListLock);
    if (daemonList[kStartd]) queueLocal(kStartd, new ParmsOrderCommand(vd::kCmdAcctEvent, parms));
  }
  // The inner block has ended, so the list lock is already free when this reference goes; a queued
  // command keeps the record alive through its own.
  parms->rel_ref(nullptr);
}

namespace {

// A list whose first name is empty counts as empty as well. The size must be tested first, since
// an empty list has no element 0.
bool emptyClassList(CtlParms* parms) {
  return parms->classList().size() == 0 || parms->classList()[0].length() == 0;
}

}  // namespace

void Master::sendDrainClassCommand(int target, CtlParms* parms) {
  parms->get_ref(nullptr);
  if (emptyClassList(parms)) {
    dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to StartD\n");
  } else {
    vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendDrainClassCommand(int, CtlParms*)",
                         kListLock);
    // 2 is the one target accepted; 3, which means both daemons in sendDrainCommand, is logged
    // here and nothing is queued.
    if (target == 2) {
      if (daemonList[kStartd]) queueLocal(kStartd, new ParmsOrderCommand(vd::kCmdDrainClass, parms));
    } else {
      dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
    }
  }
  parms->rel_ref(nullptr);
}

void Master::sendResumeClassCommand(int target, CtlParms* parms) {
  parms->get_ref(nullptr);
  if (emptyClassList(parms)) {
    dprintfx(D_ALWAYS, "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
  } else {
    vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendResumeClassCommand(int, CtlParms*)",
                         kListLock);
    if (target == 2) {
      if (daemonList[kStartd]) queueLocal(kStartd, new ParmsOrderCommand(vd::kCmdResumeClass, parms));
    } else {
      dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
    }
  }
  parms->rel_ref(nullptr);
}

namespace {

// One switch to every daemon of the table that runs here: the machine
// daemon, the queue daemon, and the central manager while it runs on this
// machine (elsewhere queueNegotiator would reach another machine's).
void sendSwitch(Master* m, int code, int on, bool centralManagerToo) {
  vd::NamedLockGuard g(m->daemonListLock, vd::LockMode::kRead, "void Master::enableLogs(int)", kListLock);
  if (m->daemonList[Master::kStartd])
    m->queueLocal(Master::kStartd, new BinaryControlCommand(code, on, destinationOf(Master::kStartd)));
  if (m->daemonList[Master::kSchedd])
    m->queueLocal(Master::kSchedd, new BinaryControlCommand(code, on, destinationOf(Master::kSchedd)));
  // This order bypasses queueLocal, so the reference that queueLocal would hold around the
  // queueing is taken and dropped here.
  if (centralManagerToo && m->daemonList[Master::kCentralManager]) {
    OutboundTransAction* t = new BinaryControlCommand(code, on, vd::kDestCentralManager);
    t->get_ref(nullptr);
    m->queueNegotiator(t);
    t->rel_ref(nullptr);
  }
}

}  // namespace

// Switches the daemons first, then the master's own printer, and returns whether that printer was
// printing before the call: with logs on, two calls with 0 in a row return 1 and then 0. Without a
// default printer the result is 1.
int Master::enableLogs(int on) {
  sendSwitch(this, vd::kCmdLogsControl, on, true);
  Printer* p = Printer::defPrinter();
  if (!p) return 1;
  int was = p->printing();
  // The farewell is written before printing stops and the resume message after it starts; the
  // other way round neither would be printed.
  if (was && on == 0) {
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->enablePrint(0);
  } else if (!was && on != 0) {
    p->enablePrint(on);
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
  return was ? 1 : 0;
}

void Master::enableSavelogs(int on) {
  sendSwitch(this, vd::kCmdSavelogControl, on, true);
  dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n" : "Request received to disable save logs\n");
  clusterSavelogs_ = on != 0;
}

void Master::enableAccounting(int on) {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::enableAccounting(int)", kListLock);
  if (daemonList[kSchedd])
    queueLocal(kSchedd, new BinaryControlCommand(vd::kCmdControlAccounting, on, vd::kDestQueueDaemon));
}

void Master::enableReservationAccounting(int on) {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::enableReservationAccounting(int)", kListLock);
  if (daemonList[kSchedd])
    queueLocal(kSchedd, new BinaryControlCommand(vd::kCmdControlReservationAccounting, on, vd::kDestQueueDaemon));
}
