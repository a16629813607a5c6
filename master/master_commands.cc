/*
 * Receives the commands that other processes send to the master. registerMasterCommands ties
 * command codes to transaction classes; in each class commandFilter judges the sender by the
 * identity of its connection, and do_command does the work, mostly by calling Master::theMaster.
 * Several do_command bodies use peer() and theMaster unchecked, so they rely on a filter that has
 * refused a null peer and on a Master that exists. A failure on the stream is marked by setting
 * status_ to 0.
 */
#include "master/master_commands.h"

#include <strings.h>

#include "common/command_driver.h"
#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/config_lock.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

// The filters: 0 accepts, 1 refuses.
int refuseUnless(bool ok) { return ok ? 0 : 1; }

bool authenticated(const vd::PeerIdentity* p) { return p && p->authenticated(); }

// A cluster daemon whose host is one of the central manager list.
bool cmListDaemon(const vd::PeerIdentity* p) {
  // The result is false while no Master exists, so such a command is refused rather than run on a
  // null theMaster.
  return p && p->isClusterDaemon() && Master::theMaster && Master::theMaster->inCmList(p->host);
}

const string peerHost(const vd::PeerIdentity* p) { return p ? p->host : string(""); }

}  // namespace

void registerMasterCommands(CommandTable& table) {
  table.set(vd::kCmdGetScheddList, "GetScheddListTx", CommandDriver<GetScheddListInboundTransaction>::run);
  table.set(vd::kCmdProtocolReset, "ProtocolReset", CommandDriver<MasterProtocolResetCommand>::run);
  table.set(vd::kCmdRequestSchedType, "RequestSchedType", CommandDriver<RequestSchedTypeInboundTransaction>::run);
  table.set(vd::kCmdCMtimeout, "CMtimeout", CommandDriver<CMtimeoutCommand>::run);
  table.set(vd::kCmdCMNotify, "CMnotify", CommandDriver<CMnotifyCommandIn>::run);
  table.set(vd::kCmdCMheartbeat, "CMheartbeat", CommandDriver<CMheartbeatCommandIn>::run);
  table.set(vd::kCmdCMrequest, "CMrequest", CommandDriver<CMrequestCommandIn>::run);
  table.set(vd::kCmdCMretiring, "CMretiring", CommandDriver<CMretiringCommandIn>::run);
  // Here kCmdPurge carries the administrator's control record; MasterControlCommand finds the
  // actual order in the record's op.
  table.set(vd::kCmdPurge, "Control", CommandDriver<MasterControlCommand>::run);
  table.set(vd::kCmdDisableSavelog, "DisableSavelog", CommandDriver<DisableSavelogCommandIn>::run);
  // 102 and 103 stay empty: this platform has no hierarchical
  // communication.
}

// --- 15 ---

int GetScheddListInboundTransaction::commandFilter() { return refuseUnless(authenticated(peer())); }

void GetScheddListInboundTransaction::do_command() {
  std::vector<string> names = Master::theMaster->activeSchedds.nextPublic();
  StringVectorElement list;
  for (const string& n : names) list.append(n);
  stream_->encode();
  Element* e = &list;
  if (!stream_->route(e) || !stream_->endofrecord(1)) status_ = 0;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "virtual void GetScheddListInboundTransaction::do_command()", stream_->get_fd());
}

// --- 36 ---

int MasterProtocolResetCommand::commandFilter() { return refuseUnless(peer() && peer()->isClusterDaemon()); }

void MasterProtocolResetCommand::do_command() {
  InProtocolResetCommand::do_command();
  // machine_ and version_ come from the base class's step, so after its failure they must not
  // reach reset_protocol.
  if (status_ == 0) return;
  Master::theMaster->reset_protocol(machine_, version_);
}

// --- 51 ---

int RequestSchedTypeInboundTransaction::commandFilter() { return refuseUnless(authenticated(peer())); }

int RequestSchedTypeInboundTransaction::set_thread_control() { return Thread::loseControl(); }

// Writes one record of tagged values: 17038 with the scheduler type, 17080 with the second value,
// then 4001 alone before the record ends. The type is 0 for GANG, 2 for API and 1 for any other
// text, an empty one included. Letter case does not matter: "api" gives 2.
void RequestSchedTypeInboundTransaction::do_command() {
  static const char* const kFn = "virtual void RequestSchedTypeInboundTransaction::do_command()";
  string type = param("SCHEDULER_TYPE");
  int value = 1;  // BACKFILL and the default
  if (strcasecmp(type.c_str(), "GANG") == 0) value = 0;
  if (strcasecmp(type.c_str(), "API") == 0) value = 2;
  // The cluster's second scheduling value: none is configured here.
  const int second = 0;
  stream_->encode();
  int tag = 17038;
  // The peer's version goes into the choice, so the number sent may differ from value.
  Element* e = Element::allocate_int(schedTypeForPeer(value, second, stream_->peerVersion()));
  bool ok = xdr_int(stream_->xdrs(), &tag) && stream_->route(e);
  // Freed before ok is looked at, so the early return below does not leak it.
  vd::freeElement(e);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", kFn, "SchedulerType");
    status_ = 0;
    return;
  }
  tag = 17080;
  e = Element::allocate_int(second);
  ok = xdr_int(stream_->xdrs(), &tag) && stream_->route(e);
  vd::freeElement(e);
  if (!ok) {
    dprintfx(D_ALWAYS, "%s: Unable to send data (%s).\n", kFn, "SchedulingValue");
    status_ = 0;
    return;
  }
  tag = 4001;
  if (!xdr_int(stream_->xdrs(), &tag) || !stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Unable to send data.\n", kFn);
    status_ = 0;
  }
}

// --- 66 ---

int CMtimeoutCommand::commandFilter() { return refuseUnless(peer() && peer()->isLocalDaemon()); }

void CMtimeoutCommand::do_command() {
  dprintfx(D_FULLDEBUG, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", peerHost(peer()).c_str());
  stream_->decode();
  string name;
  if (!stream_->route(name)) {
    dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_ALWAYS, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", name.c_str());
  Master::theMaster->cm_timeout(name);
}

// --- 67 ---

int CMnotifyCommandIn::commandFilter() {
  const vd::PeerIdentity* p = peer();
  // A daemon of this machine is accepted whether or not its host is in the central manager list;
  // one from elsewhere must come from a listed host.
  return refuseUnless(p && p->isClusterDaemon() && (p->local || Master::theMaster->inCmList(p->host)));
}

// The peer's local flag picks between two jobs. A notice from this machine is passed on to the
// cluster without reading a name. A notice from another machine names the new central manager,
// which is checked against the list and then handed to cm_notify.
void CMnotifyCommandIn::do_command() {
  static const char* const kFn = "virtual void CMnotifyCommandIn::do_command()";
  Master* m = Master::theMaster;
  dprintfx(D_FULLDEBUG, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", peerHost(peer()).c_str());
  if (peer()->local) {
    dprintfx(D_FULLDEBUG,
             "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
             "cluster.\n");
    m->sendCMnotifications();
    return;
  }
  stream_->decode();
  string name;
  if (!stream_->route(name)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", name.c_str());
  // The filter judged the sender; the name it gives is a separate matter and must be listed too.
  // status_ stays as it is, because the record itself arrived in order.
  if (!m->inCmList(name)) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: %s is not one of the central managers; ignored.\n", name.c_str());
    return;
  }
  // A transaction holds the configuration lock for read, while cm_notify changes central manager
  // state, which needs the lock for write.
  vd::swapConfigToWrite(kFn);
  m->cm_notify(name);
  vd::swapConfigToRead(kFn);
  // Comes after the return to the read lock, since starting or stopping the central manager and
  // mailing can take time and would hold up others who need the configuration.
  m->runPendingCmActions();
}

// --- 68 ---

int CMheartbeatCommandIn::commandFilter() { return refuseUnless(cmListDaemon(peer())); }

void CMheartbeatCommandIn::do_command() {
  // The sender is known from its connection, so no name is read from the stream; the filter
  // already required this host to be in the list.
  string host = peerHost(peer());
  dprintfx(D_FULLDEBUG, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", host.c_str());
  Master::theMaster->cm_heartbeat(host);
}

// --- 69 ---

int CMrequestCommandIn::commandFilter() { return refuseUnless(peer() && peer()->isClusterDaemon()); }

// Any cluster daemon may ask, listed or not, unlike the heartbeat and retiring commands, whose
// filter wants a listed host.
void CMrequestCommandIn::do_command() {
  string host = peerHost(peer());
  dprintfx(D_FULLDEBUG, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", host.c_str());
  Master::theMaster->cm_request(host);
}

// --- 70 ---

int CMretiringCommandIn::commandFilter() { return refuseUnless(cmListDaemon(peer())); }

void CMretiringCommandIn::do_command() {
  string host = peerHost(peer());
  dprintfx(D_FULLDEBUG, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", host.c_str());
  Master::theMaster->cm_retiring(host);
}

// --- 71 ---

int MasterControlCommand::commandFilter() { return refuseUnless(authenticated(peer())); }

namespace {

// Null makes do_command log the operation as unknown. A new operation needs an entry here as well
// as a case in that method's switch, or it would be carried out and still logged as unknown.
const char* operationWord(int op) {
  switch (op) {
    case CtlParms::SHUTDOWN: return "SHUTDOWN";
    case CtlParms::RECYCLE: return "RECYCLE";
    case CtlParms::RECONFIG: return "RECONFIG";
    case CtlParms::DRAIN: return "DRAIN";
    case CtlParms::DRAINSTARTD: return "DRAINSTARTD";
    case CtlParms::DRAINSCHEDD: return "DRAINSCHEDD";
    case CtlParms::DRAINCLASS: return "DRAINCLASS";
    case CtlParms::FLUSH: return "FLUSH";
    case CtlParms::SUSPEND: return "SUSPEND";
    case CtlParms::RESUME: return "RESUME";
    case CtlParms::RESUMESTARTD: return "RESUMESTARTD";
    case CtlParms::RESUMESCHEDD: return "RESUMESCHEDD";
    case CtlParms::RESUMECLASS: return "RESUMECLASS";
    case CtlParms::CAPTURE: return "CAPTURE";
    default: return nullptr;
  }
}

}  // namespace

// Reads the record, decides on the sender's right, answers, and only then acts. The answer 0
// therefore says that the sender was admitted, not that the order is done; -1 says refused.
// Answering first lets the sender hear before a shutdown or restart begins.
void MasterControlCommand::do_command() {
  Master* m = Master::theMaster;
  CtlParms* parms = new CtlParms();
  // Without this reference, the get_ref and rel_ref pair inside a method such as
  // sendDrainClassCommand could drop the last hold and free the record while it is still used
  // here.
  parms->get_ref(nullptr);
  stream_->decode();
  // The record comes under the word that selects every field (a master is
  // no model destination).
  stream_->setRouteWord(0);
  Element* e = parms;
  if (!Element::route_decode(*stream_, e)) {
    dprintfx(D_ALWAYS, "Master: Cannot receive command parameters, command not executed.\n");
    parms->rel_ref(nullptr);
    // No answer: the sender sees the connection end.
    status_ = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "Received Control command \n");
  // Security: the right comes from the connection's proved identity, not
  // from the user name the request carries.
  bool admin = peer()->isVandrelAdministrator();
  if (!admin) dprintfx(D_ALWAYS, "Only the Vandrel administrator is permitted to issue control commands.\n");
  stream_->encode();
  int reply = admin ? 0 : -1;
  // A failed answer clears status_ but does not hold back an administrator's order.
  status_ = (xdr_int(stream_->xdrs(), &reply) && stream_->endofrecord(1)) ? 1 : 0;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "virtual void ControlCommand::do_command()", stream_->get_fd());
  if (!admin) {
    parms->rel_ref(nullptr);
    return;
  }
  const char* user = peer()->userName().c_str();
  int uid = static_cast<int>(peer()->uid);
  const char* host = peer()->host.c_str();
  int op = parms->op();
  const char* word = operationWord(op);
  if (word) {
    dprintfx(D_ALWAYS, "Got %s command from \"%s\" with uid = %d on machine \"%s\"\n", word, user, uid, host);
  } else {
    dprintfx(D_ALWAYS, "Got unknown command from \"%s\" with uid = %d on machine \"%s\"\n", user, uid, host);
  }
  // The numbers are targets: 1 the queue daemon, 2 the machine daemon, 3 both. Class orders pass
  // 2, the one target those methods accept.
  switch (op) {
    case CtlParms::SHUTDOWN: m->shutdownCmd(); break;
    case CtlParms::RECYCLE: m->restart_master(); break;
    case CtlParms::RECONFIG: m->reconfigCmd(); break;
    case CtlParms::DRAIN: m->sendDrainCommand(3); break;
    case CtlParms::DRAINSTARTD: m->sendDrainCommand(2); break;
    case CtlParms::DRAINSCHEDD: m->sendDrainCommand(1); break;
    case CtlParms::DRAINCLASS: m->sendDrainClassCommand(2, parms); break;
    case CtlParms::FLUSH: m->sendFlushCommand(); break;
    case CtlParms::SUSPEND: m->sendSuspendCommand(); break;
    case CtlParms::RESUME: m->sendResumeCommand(3); break;
    case CtlParms::RESUMESTARTD: m->sendResumeCommand(2); break;
    case CtlParms::RESUMESCHEDD: m->sendResumeCommand(1); break;
    case CtlParms::RESUMECLASS: m->sendResumeClassCommand(2, parms); break;
    case CtlParms::CAPTURE: m->sendAcctEventCommand(parms); break;
    default: break;
  }
  // A ParmsOrderCommand still in a queue has its own reference, so the record outlives this call
  // where needed.
  parms->rel_ref(nullptr);
}

// --- 121 ---

int DisableSavelogCommandIn::commandFilter() { return refuseUnless(peer() && peer()->isLocalDaemon()); }

void DisableSavelogCommandIn::do_command() {
  static const char* const kFn = "virtual void DisableSavelogCommandIn::do_command()";
  Master* m = Master::theMaster;
  // Once a report has set savelogsEnabled to 0, later ones end here: a second daemon that meets
  // the same error causes no second mail.
  if (m->savelogsEnabled.load() != 1) return;
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 56,
               "%1$s: 3861-434 There is an error attempting to write to the SAVELOG directory. Saving log files is "
               "disabled.\n",
               m->myName());
  m->mail_to_admin(masterMessage(20, 32, "Vandrel Problem\n"), text, 0);
  dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", kFn);
  dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", kFn);
  m->savelogsEnabled = 0;
}
