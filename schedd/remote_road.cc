/*
 * Carries a command issued in this cluster to another cluster's queue daemons and reports failures
 * on the way back to the waiting command. The inbound 135 reads the parameter record, checks that
 * this host may pass it on, acknowledges it, looks up the target cluster's inbound hosts and hands
 * record and machine list to an outbound 142, which owns the record from then on. The 142 walks
 * that list by index and attempt count and requeues itself from reInit. Refusals before the
 * acknowledgement are told by a negative ack; later failures travel as return records through
 * answerCommand.
 */
#include "schedd/remote_road.h"

#include "schedd/lm_daemon.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/client/cluster_list.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"

// A null route gives an empty string, so the result can be logged without a check. With hosts h1,
// s1 and s2, clusters A and B and no target host the text is "[h1]->[A:s1]->[B:s2]"; a target host
// h9 adds "->[h9]".
string makeQueryDebugHeader(RemoteCmdParms* route) {
  string header;
  if (route == nullptr) return header;
  if (route->targetHostName().length() > 0) {
    dprintfToBuf(header, 3, "[%s]->[%s:%s]->[%s:%s]->[%s]", route->origHostName().c_str(),
                 route->origClusterName().c_str(), route->localOutboundSchedd().c_str(),
                 route->remoteClusterName().c_str(), route->remoteInboundSchedd().c_str(),
                 route->targetHostName().c_str());
  } else {
    dprintfToBuf(header, 3, "[%s]->[%s:%s]->[%s:%s]", route->origHostName().c_str(), route->origClusterName().c_str(),
                 route->localOutboundSchedd().c_str(), route->remoteClusterName().c_str(),
                 route->remoteInboundSchedd().c_str());
  }
  return header;
}

namespace vd_schedd {

// Falls back to OfficialHostname when there is no daemon object or it has no machine record of its
// own.
string ownHostName() {
  LmDaemon* d = LmDaemon::theLmDaemon;
  VdMachine* own = d ? d->ownMachine() : nullptr;
  return own ? own->name() : OfficialHostname;
}

// The text is logged even when there is no route to answer on. A status passed with kIssuing is
// ignored, because that side sends fixed codes.
void answerCommand(const char* fn, CmdParms& parms, RoadSide side, const string& text, int status) {
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", fn, text.c_str());
  RemoteCmdParms* route = parms.remoteCmdParms();
  if (route == nullptr) return;
  if (side == RoadSide::kIssuing) {
    vd::sendCmdReturnData(route, 1, vd::kReturnError, -9, -2, text);
  } else {
    vd::sendCmdReturnData(route, 0, vd::kReturnError, vd::kCmdRemoteCmd, status, text);
  }
}

int returnRecord(ReturnData& record, RemoteCmdParms& route) {
  vd::addressReturnData(record, route);
  // The flag is or-ed in so that flags the record already carries survive.
  record.setFlags(record.flags() | 0x1);
  record.clusterName() = vd::localClusterName();
  return vd::sendReturnData(&record, route.origClusterName(), route.localOutboundSchedd());
}

// On a null machine or a missing queue the transaction is left untouched and the caller still has
// to dispose of it.
int queueMulticluster(OutboundTransAction* t, VdMachine* machine) {
  if (machine == nullptr) return 0;
  MachineQueue* q = machine->queueSet().multiclusterQueue(machine->name().c_str());
  if (q == nullptr) return 0;
  int rc = q->enQueue(t, machine);
  // multiclusterQueue hands the queue out with a reference, which is given back once the
  // transaction is on it.
  q->rel_ref();
  return rc;
}

}  // namespace vd_schedd

// ---- the base of the carrying transactions ----

RemoteParmsOutboundTransaction::RemoteParmsOutboundTransaction(int command, SocketType type, CmdParms* parms,
                                                               bool asCommand)
    : OutboundTransAction(command, type), parms_(parms) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestQueueDaemon;
  // The verifier stays empty: docs/multicluster.md, "Verifiers".
  if (asCommand) parms_->setCommand(command);
  parms_->verifier().clear();
}

RemoteParmsOutboundTransaction::~RemoteParmsOutboundTransaction() {
  // The record lives exactly as long as the transaction, so whoever passed it to the constructor
  // must not delete it, not even when queueing fails.
  delete parms_;
  parms_ = nullptr;
}

// ---- ScheddRemoteCmd 142 ----

RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction(CmdParms* parms, const std::vector<VdMachine*>& schedds)
    : RemoteParmsOutboundTransaction(vd::kCmdScheddRemoteCmd, SOCK_TYPE_STREAM, parms), schedds_(schedds) {}

// Status 0 marks an attempt that got no answer and makes it count for a retry through reInit. Once
// an ack has been read the status is left alone, even for an error ack: the remote daemon has
// decided, and the command is told here instead.
void RemoteCmdOutboundTransaction::do_command() {
  // Reset at each attempt, so that answer() does not show the value of an earlier one.
  answer_ = -1;
  VdStream& s = *stream();
  s.encode();
  Element* e = parms_;
  if (!s.route(e)) {
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound::do_command: Cannot send CmdParms for RemoteCmd.\n");
    setStatus(0);
    return;
  }
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Error sending endofrecord.\n");
    setStatus(0);
    return;
  }
  int ack = -1;
  if (!vd::receiveAck(s, ack)) {
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Cannot receive acknowledgement. Will retry.\n");
    setStatus(0);
    return;
  }
  answer_ = ack;
  if (ack == 0) return;  // the target cluster answers the command from now on
  dprintfx(D_ALWAYS, "(MUSTER) RemoteCmdOutbound: Received ack %d indicating an error from the remote inbound Schedd.\n",
           ack);
  string text;
  if (ack == 2) {
    VdMachine* m = index_ < static_cast<int>(schedds_.size()) ? schedds_[index_] : nullptr;
    dprintfToBuf(text, 0x82, 1, 120, "%1$s: 3861-258 Remote Schedd %2$s is not configured as an inbound_hosts for this cluster.\n",
                 "RemoteCmd", m ? m->name().c_str() : "");
  } else {
    dprintfToBuf(text, 0x82, 56, 26, "%s3867-851 An error occurred processing the remote command in this cluster.\n",
                 "RemoteCmd: ");
  }
  vd_schedd::answerCommand("RemoteCmdOutboundTransaction::do_command", *parms_, vd_schedd::RoadSide::kIssuing, text);
}

int RemoteCmdOutboundTransaction::queueOn(VdMachine* machine) { return vd_schedd::queueMulticluster(this, machine); }

// Leaves index_ on the machine whose queue took the transaction, which do_command and reInit rely
// on. With three machines and no queue for the first, index_ ends at 1 and the third remains as a
// later choice.
int RemoteCmdOutboundTransaction::queueToCurrent() {
  for (; index_ < static_cast<int>(schedds_.size()); ++index_) {
    if (queueOn(schedds_[index_])) return 1;
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdOutbound: Cannot queue the remote command for %s.\n",
             schedds_[index_]->name().c_str());
  }
  return 0;
}

// Counts failures of the current machine. With limit_ 3 the first three failures give attempts_ 1,
// 2 and 3 and return 1; the fourth gives 4, which exceeds the limit, so the machine is abandoned
// after four attempts.
int RemoteCmdOutboundTransaction::reInit(int) {
  if (++attempts_ <= limit_) return 1;
  dprintfx(D_ALWAYS,
           "(MUSTER)RemoteCmdOutbound: Tried to send remote command to the remote inbound Schedd %d times. Giving up.\n",
           attempts_);
  ++index_;
  // The next machine gets its full number of attempts.
  attempts_ = 0;
  if (queueToCurrent()) return 2;
  string text;
  dprintfToBuf(text, 0x82, 56, 27,
               "%s3867-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
               "RemoteCmd: ", parms_->remoteCmdParms()->remoteClusterName().c_str());
  vd_schedd::answerCommand("RemoteCmdOutboundTransaction::reInit", *parms_, vd_schedd::RoadSide::kIssuing, text);
  return 0;
}

// ---- RemoteCmd 135 ----

CmdParms* vd_schedd::receiveParms(VdStream& s) {
  s.decode();
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) return nullptr;
  auto* parms = dynamic_cast<CmdParms*>(e);
  // A parameter record without a route could be neither forwarded nor answered, so it counts as
  // unreadable. The element is freed through e, since parms is null when the cast failed.
  if (parms == nullptr || parms->remoteCmdParms() == nullptr) {
    vd::freeElement(e);
    return nullptr;
  }
  return parms;
}

void RemoteCmdInboundTransaction::do_command() {
  static const char* const kFn = "RemoteCmdInboundTransaction::do_command";
  VdStream& s = *stream_;
  CmdParms* parms = vd_schedd::receiveParms(s);
  if (parms == nullptr) {
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Cannot receive command parameters.\n");
    status_ = vd::sendAck(s, -1);
    if (!status_) dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
    return;
  }
  RemoteCmdParms* route = parms->remoteCmdParms();
  string remote = route->remoteClusterName();
  // Security: only an outbound queue daemon for that cluster passes a
  // command on, and only while multicluster processing is on; the client
  // then tries its next outbound queue daemon.
  vd::MClusterRef on(true);
  string own = vd_schedd::ownHostName();
  if (!on.get() || !vd::amIOutboundMachine(own.c_str(), remote)) {
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: %s does not pass commands on to cluster %s: %s.\n", own.c_str(),
             remote.c_str(),
             on.get() ? "it is no outbound queue daemon for that cluster" : "multicluster processing is off");
    status_ = vd::sendAck(s, -2);
    delete parms;
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: command parameters of type %d received from user %s (uid %d), %s.\n",
           parms->sub_type(), parms->userName().c_str(), parms->uid(), peer() ? peer()->describe().c_str() : "?");
  dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: send ack back to command process. ack = %d\n", 0);
  // Acknowledged before the routing is looked up, so a missing or unreachable inbound host can no
  // longer be told by an ack and is reported through answerCommand.
  status_ = vd::sendAck(s, 0);
  if (!status_) {
    // The command tries its next outbound queue daemon: carrying this one
    // on as well would run the command twice.
    dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Error sending ack to command process.\n");
    delete parms;
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: get remoteCluster = %s.\n", remote.c_str());
  // Return records are sent through the host named here, so it must be set before the record
  // leaves this daemon.
  route->localOutboundSchedd() = own;

  SimpleVector<string> hosts(0, 4);
  string error;
  if (getRemoteInboundScheddList(remote, hosts, error) != 0) {
    vd_schedd::answerCommand(kFn, *parms, vd_schedd::RoadSide::kIssuing, error);
    delete parms;
    return;
  }
  if (hosts.size() == 0) {
    string text;
    dprintfToBuf(text, 0x82, 1, 121, "%1$s: 3861-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n",
                 "RemoteCmd", remote.c_str());
    vd_schedd::answerCommand(kFn, *parms, vd_schedd::RoadSide::kIssuing, text);
    delete parms;
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER)RemoteCmdInbound: got remote inboundScheddList = %s.\n", hosts[0].c_str());
  std::vector<VdMachine*> schedds;
  for (int i = 0; i < hosts.size(); ++i) {
    auto* m = dynamic_cast<VdMachine*>(Machine::get_machine(hosts[i].c_str()));
    // An unknown host only shortens the list. If none is left, queueToCurrent returns 0 and the
    // command gets 3867-852.
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "(MUSTER)RemoteCmdInbound: Could not obtain machine object for host %s; skipped.\n",
               hosts[i].c_str());
      continue;
    }
    schedds.push_back(m);
  }
  // From here the transaction owns parms, which is why the failure branch below does not delete
  // it.
  auto* t = new RemoteCmdOutboundTransaction(parms, schedds);
  // Keeps the transaction, and with it parms, alive while the failure text is sent. If no queue
  // took it, the release at the end drops this reference.
  t->get_ref(kFn);
  if (!t->queueToCurrent()) {
    string text;
    dprintfToBuf(text, 0x82, 56, 27,
                 "%s3867-852 The local Schedd failed to connect to the remote inbound schedd in cluster %s.\n",
                 "RemoteCmd: ", remote.c_str());
    vd_schedd::answerCommand(kFn, *parms, vd_schedd::RoadSide::kIssuing, text);
  }
  t->rel_ref(kFn);  // the queue holds its own
}
