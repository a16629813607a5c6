/*
 * Decides which machine of the central manager list serves, and tells others of a change. cmr_init
 * works out this master's role from its place in the list; after that the timer drives a stand-by
 * master to check_on_cm and an active one to send_heartbeats, while messages are handled by
 * cm_heartbeat, cm_notify, cm_retiring and cm_request. Take-over and return go through
 * enter_CM_state and exit_CM_state, which only note the starting, stopping and mailing in
 * pending_. runPendingCmActions carries these out once the configuration write lock has been given
 * back.
 */
#include "master/cm_recovery.h"

#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/config/cm_record.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/halvix_error_log.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/queue/protocol_reset.h"
#include "vdapi/sync/clock.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace {

constexpr unsigned int kCmrLogId = 0xef583c1a;
constexpr char kListLock[] = "daemon_list_lock";

VdMachine* machineNamed(const string& name) {
  return dynamic_cast<VdMachine*>(Machine::get_machine(name.c_str()));
}

// Queues `t` to the master of `host` over a stream; the caller's
// reference-free transaction is deleted when it cannot be queued.
void toMaster(const string& host, OutboundTransAction* t) {
  t->get_ref(nullptr);
  if (VdMachine* m = machineNamed(host)) m->queueStreamMaster(t);
  t->rel_ref(nullptr);
}

// Monotonic milliseconds, so setting the system clock cannot make a live machine look silent.
// lastHeard and the timer's times are on this scale; cmStateTime comes from Clock::now and must
// not be compared with them.
long long nowMs() { return vd::Clock::monotonic(); }

}  // namespace

// --- outbound transactions ---

CMnotifyStreamCommandOut::CMnotifyStreamCommandOut(const string& name, int destination)
    : OutboundTransAction(vd::kCmdCMNotify, SOCK_TYPE_STREAM), name_(name) {
  high_kind_ = vd::kWriterMaster;
  low_kind_ = destination;
}

void CMnotifyStreamCommandOut::do_command() {
  stream_->encode();
  string name = name_;
  if (!stream_->route(name)) {
    dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) status_ = 0;
}

// The post-decrement gives one retry: with retries_ at 1 the first call returns 1 and leaves 0,
// the next returns 0. A shutdown ends the retries at once.
int CMnotifyStreamCommandOut::reInit(int) {
  if (Master::theMaster && Master::theMaster->shuttingDown()) {
    dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n",
             "virtual int CMnotifyStreamCommandOut::reInit(int)");
    return 0;
  }
  return retries_-- > 0 ? 1 : 0;
}

CMheartbeatCommandOut::CMheartbeatCommandOut(const string& target, bool stream)
    : OutboundTransAction(vd::kCmdCMheartbeat, stream ? SOCK_TYPE_STREAM : SOCK_TYPE_DGRAM),
      target_(target),
      stream_form_(stream) {
  high_kind_ = vd::kWriterMaster;
}

void CMheartbeatCommandOut::do_command() {
  dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", target_.c_str());
  stream_->encode();
  if (!stream_->endofrecord(1)) status_ = 0;
}

// Returns 0 for both forms, so this transaction ends here. The replacement is a new one with
// stream_form_ set, whose own failure queues nothing more, which limits a heartbeat to two
// transactions.
int CMheartbeatCommandOut::reInit(int) {
  // A lost datagram is noticed by the stand-by check alone; only a send
  // that failed here gets its one stream replacement.
  if (!stream_form_) toMaster(target_, new CMheartbeatCommandOut(target_, true));
  return 0;
}

CMrequestCommandOut::CMrequestCommandOut() : OutboundTransAction(vd::kCmdCMrequest, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterMaster;
}

void CMrequestCommandOut::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) status_ = 0;
}

CMretiringCommandOut::CMretiringCommandOut() : OutboundTransAction(vd::kCmdCMretiring, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterMaster;
}

void CMretiringCommandOut::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) status_ = 0;
}

int CMretiringCommandOut::reInit(int) { return (Master::theMaster && Master::theMaster->shuttingDown()) ? 0 : 1; }

// --- the timer ---

CMRTimer::~CMRTimer() {
  // The interval goes to 0 first and a running action is waited for after that; the other way
  // round a new tick could begin on an object being destroyed.
  update_interval(0);
  wait_till_inactive();
}

void CMRTimer::IntervalAction() {
  Master* m = Master::theMaster;
  if (!m) return;
  tickTime = nowMs();
  dprintfx(D_FULLDEBUG, "Entering %s at %ld.\n", "virtual void CMRTimer::IntervalAction()",
           static_cast<long>(vd::Clock::now()));
  if (m->cmState == Master::kCmStandby) {
    dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %lld.\n", lastHeartbeatCheck);
    // cmTimeout is in seconds and the tick times are in milliseconds: 300 becomes 300000 before it
    // is scaled.
    if (tickTime - lastHeartbeatCheck >= vd::scaleInterval(m->cmTimeout * 1000)) {
      dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
      lastHeartbeatCheck = tickTime;
      m->check_on_cm(tickTime);
    }
  }
  // Not an else: check_on_cm may just have made this machine active, and the same tick then goes
  // on to the heartbeat test.
  if (m->cmState == Master::kCmActive) {
    dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %lld.\n", lastHeartbeatSent);
    if (tickTime - lastHeartbeatSent >= vd::scaleInterval(m->cmHeartbeat * 1000)) {
      dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
      lastHeartbeatSent = tickTime;
      m->send_heartbeats();
    }
  }
}

// --- the list ---

int Master::cmrIndexOf(const string& name) const {
  for (size_t i = 0; i < cmr_list.size(); ++i) {
    if (vd::nameCompare(cmr_list[i].name.c_str(), name.c_str()) == 0) return static_cast<int>(i);
  }
  return -1;
}

// Builds role, state and list from CENTRAL_MANAGER_LIST, where order is rank: with "a b c", a is
// the primary, while b and c are alternates that start in stand-by if their central manager passes
// validate. A machine that is not listed ends with no role and state kCmNone.
void Master::cmr_init() {
  std::vector<string> cms = splitWords(param("CENTRAL_MANAGER_LIST"));
  string self = localHost();
  cmState = kCmNone;
  cmrCurrentIndex = 0;
  cmrOwnIndex = 0;
  cmLogDirectory = param("LOG");
  string primary = cms.empty() ? string("") : cms[0];
  // At the first start the record goes; at a reconfiguration the known
  // central manager stays while it is still one of the list (an
  // alternate may be serving).
  bool keep = !firstConfig() && lastKnownCM.length() > 0;
  if (keep) {
    // Starts again from false and turns true only on a match, so a central manager dropped from
    // the list gives way to the primary.
    keep = false;
    for (const string& c : cms) {
      if (vd::nameCompare(c.c_str(), lastKnownCM.c_str()) == 0) keep = true;
    }
  }
  if (!keep) {
    lastKnownCM = primary;
    if (firstConfig()) remove_cm_rec(cmLogDirectory.c_str());
  }
  dprintfx(D_ALWAYS, "CentralManager = %s\n", lastKnownCM.c_str());
  if (lastKnownCM.length() > 0) {
    cmChange(lastKnownCM);
    if (keep) write_cm_rec(cmLogDirectory.c_str(), lastKnownCM.c_str());
  }
  cmRole = 0;
  primaryCM = 0;
  time_t now = vd::Clock::now();
  if (!cms.empty() && vd::nameCompare(self.c_str(), primary.c_str()) == 0) {
    cmRole |= kPrimaryRole;
    cmState = kCmActive;
    cmStateTime = now;
    primaryCM = 1;
    dprintfx(D_FULLDEBUG, "Primary CM machine is %s\n", self.c_str());
    // The primary, active from its start, names itself in the record.
    if (write_cm_rec(cmLogDirectory.c_str(), primary.c_str()) != 0)
      dprintfx(D_ALWAYS, "The central manager record in %s could not be written.\n", cmLogDirectory.c_str());
  } else {
    for (size_t i = 1; i < cms.size(); ++i) {
      if (vd::nameCompare(self.c_str(), cms[i].c_str()) == 0) {
        cmRole |= kAlternateRole;
        dprintfx(D_FULLDEBUG, "%s is an alternate CM machine \n", self.c_str());
        break;
      }
    }
  }
  if (cmRole & kAlternateRole) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kCentralManager);
    // This object serves only for the check: nothing is started, and rel_ref deletes it when the
    // count is back at 0.
    d->get_ref(nullptr);
    int rc = d->validate();
    d->rel_ref(nullptr);
    if (rc < 0) {
      dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n", self.c_str());
      HalvixErrorLog(kCmrLogId, "master/Master", __LINE__, "1.1", "%s is unable to serve as alternate Central Manager",
                     self.c_str());
      mail_to_admin(masterMessage(20, 32, "Vandrel Problem\n"),
                    "Machine is unable to serve as an alternate central manager", 5);
      cmRole &= ~kAlternateRole;
      cmState = kCmNone;
    } else {
      cmState = kCmStandby;
      cmStateTime = now;
    }
  }
  cmr_list.clear();
  long long t = nowMs();
  for (size_t i = 0; i < cms.size(); ++i) {
    CmrEntry e;
    e.name = cms[i];
    // Each entry counts as just heard, so the predecessors get a full time-out before an alternate
    // can judge them silent.
    e.lastHeard = t;
    e.alive = 1;
    if (vd::nameCompare(cms[i].c_str(), self.c_str()) == 0) cmrOwnIndex = static_cast<int>(i);
    dprintfx(D_FULLDEBUG, "Adding machine %s to cmr_list\n", cms[i].c_str());
    cmr_list.push_back(e);
  }
  // An alternate ahead of this one may be serving, so the watch resumes there and not at the
  // primary. With own index 3 and the known manager at 1, it starts at 1. An entry at or behind
  // the own index is not taken, since only predecessors are watched.
  if (keep && cmState == kCmStandby) {
    int known = cmrIndexOf(lastKnownCM);
    if (known >= 0 && known < cmrOwnIndex) cmrCurrentIndex = known;
  }
}

// Makes an entry the watched one and counts it as heard now. An index out of range changes
// nothing, so a -1 from cmrIndexOf does no harm.
void Master::updateCMRentry(int index) {
  if (index < 0 || index >= static_cast<int>(cmr_list.size())) return;
  cmrCurrentIndex = index;
  cmr_list[index].alive = 1;
  cmr_list[index].lastHeard = nowMs();
}

// --- stand-by, take-over and retirement ---

void Master::check_on_cm(long long now_ms) {
  static const char* const kFn = "void Master::check_on_cm(long int)";
  // Entered with the configuration read lock held. List and state change under the write lock, and
  // the swap back has to come before runPendingCmActions, which starts or stops the central
  // manager and sends mail.
  vd::swapConfigToWrite(kFn);
  long long bound = vd::scaleInterval(cmTimeout * 1000);
  // Only entries ahead of this machine are judged. Silence equal to the bound already counts: with
  // a bound of 300000 ms a gap of 300000 marks the entry, 299999 does not.
  for (int i = 0; i < cmrOwnIndex && i < static_cast<int>(cmr_list.size()); ++i) {
    if (now_ms - cmr_list[i].lastHeard >= bound) cmr_list[i].alive = 0;
  }
  if (cmrCurrentIndex < static_cast<int>(cmr_list.size()) && !cmr_list[cmrCurrentIndex].alive) {
    dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n", cmr_list[cmrCurrentIndex].name.c_str());
    // Moves one entry per check, so a nearer predecessor gets another time-out in which to take
    // over and be heard. With own index 2, a silent entry 0 moves the watch to 1, and only if 1 is
    // silent at the next check does this machine take over.
    if (cmrCurrentIndex + 1 == cmrOwnIndex) {
      enter_CM_state();
    } else {
      cmrCurrentIndex += 1;
    }
  }
  vd::swapConfigToRead(kFn);
  runPendingCmActions();
}

// The record and the known name are switched first, then the later entries get heartbeats without
// waiting for the next interval, so that they do not begin a take-over of their own.
void Master::enter_CM_state() {
  string self = localHost();
  dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n", self.c_str());
  HalvixErrorLog(kCmrLogId, "master/Master", __LINE__, "1.1",
                 "Alternate Central Manager %s will become an active Central Manager.", self.c_str());
  changeLastKnownCM(self);
  updateCMRentry(cmrOwnIndex);
  cmrInterval = cmHeartbeat;
  cmrTimer.update_interval(cmrInterval * 1000);
  send_heartbeats();
  cmState = kCmActive;
  cmStateTime = vd::Clock::now();
  std::lock_guard<std::mutex> g(pending_lock_);
  // The later change of state clears the opposite request of the earlier one, so a quick take-over
  // and return does not start a daemon only to stop it. The mail requests are kept, and both can
  // go out.
  pending_.stop = false;
  pending_.start = true;
  pending_.mailEnter = true;
}

// `index` is the entry ahead that spoke up: it gets the retiring notice and becomes the watched
// entry.
void Master::exit_CM_state(int index) {
  string self = localHost();
  dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n", self.c_str());
  HalvixErrorLog(kCmrLogId, "master/Master", __LINE__, "1.1", "Alternate Central Manager %s will return to stand-by state",
                 self.c_str());
  if (index >= 0 && index < static_cast<int>(cmr_list.size())) {
    dprintfx(D_FULLDEBUG, "Master::exit_CM_state - about to send CM_RETIRING to %s\n", cmr_list[index].name.c_str());
    toMaster(cmr_list[index].name, new CMretiringCommandOut());
  }
  cmState = kCmStandby;
  cmStateTime = vd::Clock::now();
  updateCMRentry(index);
  cmrInterval = cmTimeout;
  cmrTimer.update_interval(cmrInterval * 1000);
  std::lock_guard<std::mutex> g(pending_lock_);
  pending_.start = false;
  pending_.stop = true;
  pending_.mailExit = true;
}

void Master::runPendingCmActions() {
  PendingCm p;
  {
    // Requests are copied out and cleared under the lock, then carried out without it, so new ones
    // can be noted meanwhile and none runs twice.
    std::lock_guard<std::mutex> g(pending_lock_);
    p = pending_;
    pending_ = PendingCm();
  }
  if (p.start) {
    startCentralManager();
    scheddHostTimer.update_interval(5000);
  }
  if (p.stop) {
    stopCentralManager();
    scheddHostTimer.update_interval(0);
  }
  if (p.mailEnter)
    mail_to_admin(masterMessage(20, 32, "Vandrel Problem\n"), masterMessage(20, 40, "Central manager recovery took place"),
                  20);
  if (p.mailExit)
    mail_to_admin(masterMessage(20, 41, "Vandrel Information\n"),
                  masterMessage(20, 42, "Alternate central manager returned to stand-by state"), 20);
}

void Master::send_heartbeats() {
  // Sends to the entries behind this one, as they are the ones that watch it: own index 1 in a
  // list of 4 sends to 2 and 3.
  for (size_t i = cmrOwnIndex + 1; i < cmr_list.size(); ++i) {
    const string& target = cmr_list[i].name;
    VdMachine* m = machineNamed(target);
    if (!m) continue;
    OutboundTransAction* t = new CMheartbeatCommandOut(target, false);
    t->get_ref(nullptr);
    if (MachineQueue* q = m->queueSet().masterDgramQueue(m->name().c_str())) {
      q->enQueue(t, m);
      q->rel_ref();
    }
    t->rel_ref(nullptr);
  }
}

void Master::cm_heartbeat(const string& sender) {
  static const char* const kFn = "void Master::cm_heartbeat(string&)";
  vd::swapConfigToWrite(kFn);
  dprintfx(D_FULLDEBUG, "Received heartbeat from machine = %s\n", sender.c_str());
  int i = cmrIndexOf(sender);
  if (i >= 0) {
    // The old flag is read before it is overwritten: an entry that had been marked silent counts
    // as a return and goes on to cm_notify, while ordinary heartbeats just refresh the time.
    int was = cmr_list[i].alive;
    cmr_list[i].alive = 1;
    cmr_list[i].lastHeard = nowMs();
    if (!was) cm_notify(cmr_list[i].name);
  }
  vd::swapConfigToRead(kFn);
  runPendingCmActions();
}

// Accepts `name` as the central manager unless this machine is the primary or is an alternate at
// or ahead of its rank. An active alternate steps down through exit_CM_state, which leaves work in
// pending_, so a caller must run runPendingCmActions afterwards, as cm_heartbeat does.
void Master::cm_notify(const string& name) {
  dprintfx(D_FULLDEBUG, "Received CM_NOTIFY from machine = %s\n", name.c_str());
  if (cmRole & kPrimaryRole) return;
  if (cmRole & kAlternateRole) {
    int i = cmrIndexOf(name);
    if (i >= cmrOwnIndex) return;
    if (i >= 0) {
      if (cmState == kCmActive) {
        exit_CM_state(i);
      } else if (i < cmrCurrentIndex) {
        updateCMRentry(i);
      }
    }
  }
  string known = name;
  int i = cmrIndexOf(name);
  if (i >= 0) known = cmr_list[i].name;
  changeLastKnownCM(known);
  sendLocalCMnotifications();
}

void Master::cm_retiring(const string& sender) {
  dprintfx(D_FULLDEBUG, "Received CM_retiring from machine = %s\n", sender.c_str());
  // Both sides are in seconds. A machine active for no longer than one heartbeat interval has only
  // just begun and is not recycled: with an interval of 60, an age of 60 is left alone and 61
  // recycles.
  if (cmState == kCmActive && vd::Clock::now() - cmStateTime > cmHeartbeat) {
    DaemonProcess* d = DaemonProcess::allocateDaemonProcess(kCentralManager);
    d->configParms();
    dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate central manager %s\n", d->programPath().c_str(),
             sender.c_str());
    delete d;
    stopCentralManager();
    startCentralManager();
  }
}

void Master::cm_request(const string& requester) {
  // Only the active machine answers, so a requester that asked the whole list hears from the one
  // that serves.
  if (cmState != kCmActive) return;
  toMaster(requester, new CMnotifyStreamCommandOut(lastKnownCM, vd::kDestNone));
}

void Master::send_CM_requests() {
  dprintfx(D_FULLDEBUG, "Sending CM_REQUEST to %d potential central managers\n", static_cast<int>(cmr_list.size()));
  for (const CmrEntry& e : cmr_list) {
    dprintfx(D_FULLDEBUG, "Sending central manager request to %s\n", e.name.c_str());
    toMaster(e.name, new CMrequestCommandOut());
  }
}

// Sorts out why a local daemon could not reach `name`. A name other than lastKnownCM means the
// daemon is behind, and fresh notices are sent. An active machine whose central manager slot is
// filled has a local problem and mails the administrators. Otherwise the list is asked who is
// active.
void Master::cm_timeout(string name) {
  dprintfx(D_FULLDEBUG, "Received timeout on central manager \"%s\"\n", name.c_str());
  if (vd::nameCompare(name.c_str(), lastKnownCM.c_str()) != 0) {
    dprintfx(D_FULLDEBUG, "A daemon's central manager \"%s\" does not match master's \"%s\"\n", name.c_str(),
             lastKnownCM.c_str());
    sendLocalCMnotifications();
    return;
  }
  if (cmState == kCmActive) {
    dprintfx(D_FULLDEBUG, "This machine is an active central manager\n");
    if (slotFilled(kCentralManager)) {
      string text = string::format("A local Vandrel daemon was unable to connect to the central manager on %s.\n",
                                   localHost().c_str());
      mail_to_admin(masterMessage(20, 32, "Vandrel Problem\n"), text, 0);
      dprintfx(D_ALWAYS, "%s", text.c_str());
      return;
    }
  }
  send_CM_requests();
}

void Master::sendLocalCMnotifications() {
  // The read lock keeps the slots as they were tested until the notices are queued; an empty slot
  // gets none.
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::sendLocalCMnotifications()", kListLock);
  if (daemonList[kStartd]) queueLocal(kStartd, new CMnotifyStreamCommandOut(lastKnownCM, vd::kDestMachineDaemon));
  if (daemonList[kSchedd]) queueLocal(kSchedd, new CMnotifyStreamCommandOut(lastKnownCM, vd::kDestQueueDaemon));
}

void Master::sendCMnotifications() {
  for (size_t i = cmrOwnIndex + 1; i < cmr_list.size(); ++i) {
    dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", cmr_list[i].name.c_str(), lastKnownCM.c_str());
    toMaster(cmr_list[i].name, new CMnotifyStreamCommandOut(lastKnownCM, vd::kDestNone));
  }
  sendLocalCMnotifications();
  for (const string& m : splitWords(param("MACHINE_LIST"))) {
    // Machines of the central manager list are left out here, so the later entries notified above
    // are not told twice.
    if (inCmList(m)) continue;
    dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", m.c_str(), lastKnownCM.c_str());
    toMaster(m, new CMnotifyStreamCommandOut(lastKnownCM, vd::kDestNone));
  }
}

// A record that cannot be written is only logged; the switch in memory stands.
void Master::changeLastKnownCM(const string& name) {
  cmChange(name);
  lastKnownCM = name;
  dprintfx(D_ALWAYS, "Switching central manager to %s\n", name.c_str());
  if (write_cm_rec(cmLogDirectory.c_str(), name.c_str()) != 0)
    dprintfx(D_ALWAYS, "The central manager record in %s could not be written.\n", cmLogDirectory.c_str());
}

void Master::reset_protocol(const string& machine, int value) {
  vd::NamedLockGuard g(daemonListLock, vd::LockMode::kRead, "void Master::reset_protocol(string&, int)", kListLock);
  // An empty slot is passed over, so the reset goes just to the daemons this master has at the
  // moment.
  if (daemonList[kCentralManager]) {
    OutboundTransAction* t = new OutProtocolResetCommand(0, 3, value, machine);
    t->get_ref(nullptr);
    queueNegotiator(t);
    t->rel_ref(nullptr);
  }
  if (daemonList[kStartd]) queueLocal(kStartd, new OutProtocolResetCommand(0, 3, value, machine));
  if (daemonList[kSchedd]) queueLocal(kSchedd, new OutProtocolResetCommand(0, 3, value, machine));
}
