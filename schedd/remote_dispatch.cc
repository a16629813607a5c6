/*
 * Takes one command from another cluster, decides whether this daemon carries it out, and passes
 * it on. Control runs from do_command through the sender and inbound checks, the ack, the user
 * mapping and the root check to dispatch, which picks a relay by record type and leaves queries to
 * dispatchQuery. The acks report only the checks; once ack 0 is out, failures travel back as
 * return data along the route in the record. One heap record goes through it all: do_command or
 * dispatch deletes it when the command ends here, and a started relay owns it.
 */
#include "schedd/remote_dispatch.h"

#include <pwd.h>
#include <stdlib.h>

#include "schedd/lm_daemon.h"
#include "schedd/remote_queries.h"
#include "schedd/remote_relays.h"
#include "schedd/remote_road.h"
#include "schedd/user_mapper.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/users.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace {

using vd_schedd::RoadSide;

const char kDoCommand[] = "ScheddRemoteCmdInboundTransaction::do_command";

// The user list of the kinds that carry one (cancel, hold, query); null
// for the others.
Vector<string>* userListOf(CmdParms* parms) {
  switch (parms->sub_type()) {
    case kTypeCancelParms:
    case kTypeHoldParms:
      // The cast covers a record whose type number does not fit its class. The null it then gives
      // makes RemoteCmdUserListMapper fail rather than pass the record on unmapped.
      if (auto* p = dynamic_cast<VdSelectParms*>(parms)) return &p->userList();
      return nullptr;
    case kTypeQueryParms:
      if (auto* q = dynamic_cast<QueryParms*>(parms)) return &q->userList();
      return nullptr;
    default:
      return nullptr;
  }
}

// The user database entry of `name`: 0 with its uid, 1 unknown.
int localUid(const string& name, uid_t* uid) {
  struct passwd pw;
  char* buffer = nullptr;
  int rc = getpwnam_vd(name.c_str(), &pw, &buffer, 128);
  // `*uid` is written only on success, so the caller's starting value survives an unknown name.
  if (rc == 0) *uid = pw.pw_uid;
  free(buffer);
  return rc == 0 ? 0 : 1;
}

// The machine a branch may send to: one of this cluster's machines, never
// a name from another cluster; null otherwise.
Machine* clusterMachine(const string& host) {
  // The cluster test comes first, so an empty or foreign name never reaches get_machine.
  if (host.length() == 0 || !vd::isClusterMachine(host.c_str())) return nullptr;
  return Machine::get_machine(host.c_str());
}

// Serves for an empty host name and for one that is no machine of this cluster, since dispatch
// tests both through clusterMachine.
string text846(RemoteCmdParms* route) {
  string text;
  dprintfToBuf(text, 0x82, 56, 21, "%s3867-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
               "RemoteCmd: ", route->remoteClusterName().c_str());
  return text;
}

string text851() {
  string text;
  dprintfToBuf(text, 0x82, 56, 26, "%s3867-851 An error occurred processing the remote command in this cluster.\n",
               "RemoteCmd: ");
  return text;
}

// The answer of a query for a host that is no machine here: an empty
// record of the query's kind with rc -3 and `text`.
void answerNoHost(ReturnData* record, CmdParms* parms, const string& text) {
  // The caller passes a fresh record and keeps no pointer to it; this reference holds it through
  // the send, and dropping it at the end gives it up.
  record->get_ref(kDoCommand);
  dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kDoCommand, text.c_str());
  record->setRc(-3);
  record->messages() += text;
  vd_schedd::returnRecord(*record, *parms->remoteCmdParms());
  record->rel_ref(kDoCommand);
}

}  // namespace

// Judges the sender by the identity of its connection, not by what the record says. `why` is
// written only when the result is false, so a caller may log it only then.
bool vd_schedd::sentByOutboundOf(const vd::PeerIdentity* peer, const string& cluster, string* why) {
  if (peer == nullptr || !peer->isRemoteClusterDaemon()) {
    *why = "the sender is no queue daemon of another cluster";
    return false;
  }
  if (peer->remote_cluster != cluster) {
    *why = string::format("%s is a queue daemon of cluster %s, not of %s", peer->host.c_str(),
                          peer->remote_cluster.c_str(), cluster.c_str());
    return false;
  }
  vd::MClusterRef m;
  // With no multicluster configuration, or no stanza for the cluster, the host list stays empty,
  // the loop does not run and the sender is refused.
  VdConfig* stanza = m.get() ? m.get()->findCluster(cluster) : nullptr;
  SimpleVector<string> hosts(0, 4);
  if (stanza) stanza->listValue("outbound_hosts", &hosts);
  for (int i = 0; i < hosts.size(); ++i) {
    if (vd::nameCompare(hosts[i].c_str(), peer->host.c_str()) == 0) return true;
  }
  *why = string::format("%s is no outbound queue daemon of cluster %s", peer->host.c_str(), cluster.c_str());
  return false;
}


void ScheddRemoteCmdInboundTransaction::do_command() {
  VdStream& s = *stream_;
  CmdParms* parms = vd_schedd::receiveParms(s);
  if (parms == nullptr) {
    dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
    // status_ takes the result of sending the ack, here and at the acks below: it tells whether
    // the answer went out, not whether the command was accepted. There is no record to delete on
    // this path.
    status_ = vd::sendAck(s, -1);
    if (!status_) dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
    return;
  }
  RemoteCmdParms* route = parms->remoteCmdParms();
  dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
           parms->sub_type());
  dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound: %s: a request of user %s (uid %d) from %s.\n",
           makeQueryDebugHeader(parms->remoteCmdParms()).c_str(), parms->userName().c_str(), parms->uid(),
           peer() ? peer()->describe().c_str() : "?");
  string why;
  // The cluster name in the record is only a claim until the connection's identity confirms it.
  // The inbound check and the user mapping below both build on that name, so this test has to come
  // first.
  if (!vd_schedd::sentByOutboundOf(peer(), route->origClusterName(), &why)) {
    dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCmdInbound: refused: %s.\n", why.c_str());
    status_ = vd::sendAck(s, 2);
    delete parms;
    return;
  }
  dprintfx(D_MUSTER,
           "(MUSTER) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's cluster %s.\n",
           route->origClusterName().c_str());
  string own = vd_schedd::ownHostName();
  vd::MClusterRef on(true);
  // Without a multicluster configuration the first half refuses already, with the same ack 2 that
  // a wrong sender gets.
  if (!on.get() || !vd::amIInboundMachine(own.c_str(), route->origClusterName())) {
    dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from cluster %s\n",
             own.c_str(), route->origClusterName().c_str());
    status_ = vd::sendAck(s, 2);
    delete parms;
    return;
  }
  dprintfx(D_MUSTER, "(MUSTER)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
  // Sent before the mapping and the dispatch, so the sending daemon does not wait for the mapper
  // program. From here on a failure can no longer be told by an ack and goes to the command
  // through its route.
  status_ = vd::sendAck(s, 0);
  if (!status_) {
    // The sender tries again: carried out now as well, the command would
    // run twice.
    dprintfx(D_ALWAYS, "(MUSTER) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
    delete parms;
    return;
  }
  // On failure the mapper has told the command already; only the record is left to delete.
  if (RemoteCmdUserMapper(parms) != 0) {
    delete parms;
    return;
  }
  // Security: no request from another cluster ever acts as root here,
  // mapped or not.
  uid_t uid = static_cast<uid_t>(-1);
  // Three tests, because each catches what the others miss. A user toor that arrives with uid 500
  // but has uid 0 in the local database passes the first two and is stopped by the third. The test
  // follows the mapping, so it sees the mapped user, and it also runs when no mapper is set.
  bool root = parms->userName() == "root" || parms->uid() == 0 ||
              (localUid(parms->userName(), &uid) == 0 && uid == 0);
  if (root) {
    string text;
    dprintfToBuf(text, 0x82, 56, 22,
                 "%s3867-847 The mapped user name %s is not a valid user in cluster %s. The user mapping failed.\n", "",
                 parms->userName().c_str(), route->remoteClusterName().c_str());
    vd_schedd::answerCommand(kDoCommand, *parms, RoadSide::kTarget, text);
    delete parms;
    return;
  }
  dispatch(parms);
}

// A branch that returns has given the record to a relay; a branch that breaks leaves it to the
// delete at the end. A new branch must do one or the other, or the record is leaked or deleted
// under a running relay.
void ScheddRemoteCmdInboundTransaction::dispatch(CmdParms* parms) {
  RemoteCmdParms* route = parms->remoteCmdParms();
  switch (parms->sub_type()) {
    case kTypePrioParms:
      dprintfx(D_MUSTER,
               "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for prio request.\n");
      startRelay(new UserCmdOutboundTransaction(vd::kCmdPrio, parms), "");
      return;
    case kTypeCancelParms:
    case kTypeHoldParms: {
      // The names are mapped before the relay is built, so the central manager sees only this
      // cluster's users. On failure the answer has been sent and the record is deleted below.
      if (RemoteCmdUserListMapper(parms) != 0) break;
      bool cancel = parms->sub_type() == kTypeCancelParms;
      if (cancel) {
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                           "cancel request.\n");
      } else {
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for "
                           "hold request.\n");
      }
      startRelay(new UserCmdOutboundTransaction(cancel ? vd::kCmdCancel : vd::kCmdHold, parms), "");
      return;
    }
    case kTypeModifyParms:
      dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM for "
                         "modify request.\n");
      startRelay(new ModifyCmdOutboundTransaction(parms), "");
      return;
    case kTypeCkptParms: {
      dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for "
                         "checkpoint request.\n");
      // Written before the relay takes the record, so the queue daemon that gets the checkpoint
      // also gets this host's name.
      route->remoteInboundSchedd() = vd_schedd::ownHostName();
      auto* order = dynamic_cast<CkptParms*>(parms);
      // Security: a checkpoint goes only to a queue daemon of this
      // cluster; a name of another cluster never makes a connection.
      Machine* m = order ? clusterMachine(route->targetHostName()) : nullptr;
      // Null stands for three cases: a record of another class, an empty host name and a host
      // outside this cluster. All of them fall through to the same 3867-846 answer.
      if (m != nullptr) {
        dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
        startRelay(new CkptCmdOutboundTransaction(order), m->name());
        return;
      }
      dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
      dprintfx(D_MUSTER,
               "(MUSTER)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to the local "
               "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
               route->origHostName().c_str(), route->socketPort(), route->origClusterName().c_str());
      vd_schedd::answerCommand(kDoCommand, *parms, RoadSide::kTarget, text846(route));
      break;
    }
    case kTypeQueryParms:
      if (dispatchQuery(parms)) return;
      break;
    default:
      dprintfx(D_ALWAYS, "(MUSTER)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", parms->sub_type());
      // The command is told at once, not left to wait for REMOTE_CMD_TIMEOUT.
      vd_schedd::answerCommand(kDoCommand, *parms, RoadSide::kTarget, text851());
      break;
  }
  delete parms;
}

template <class Relay>
void ScheddRemoteCmdInboundTransaction::startRelay(Relay* relay, const string& host) {
  // Keeps the relay alive through queueRelay even if the queue lets go of it at once; otherwise
  // the release below could touch a deleted object.
  relay->get_ref(kDoCommand);
  vd_schedd::queueRelay(relay, host);
  relay->rel_ref(kDoCommand);  // the queue holds its own
}

// Every false return has already answered the waiting command, so dispatch has only the record to
// delete.
bool ScheddRemoteCmdInboundTransaction::dispatchQuery(CmdParms* parms) {
  RemoteCmdParms* route = parms->remoteCmdParms();
  auto* query = dynamic_cast<QueryParms*>(parms);
  int code = route->queryOrigCmd();
  // Only a job query has its user list mapped; the other query kinds go on with the list as it
  // came.
  if (code == 31 && RemoteCmdUserListMapper(parms) != 0) return false;
  route->remoteInboundSchedd() = vd_schedd::ownHostName();
  // `h` points into this string, so the string must stay unchanged until the last log line that
  // uses it.
  string header = makeQueryDebugHeader(route);
  const char* h = header.c_str();
  switch (code) {
    case 32:
      dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending QueryMachinesCmdOutboundTransaction to CM for status request.\n", h);
      startRelay(new QueryMachinesCmdOutboundTransaction(parms), "");
      return true;
    case 18:
      dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending QueryClustersCmdOutboundTransaction to CM for status request.\n", h);
      startRelay(new QueryClustersCmdOutboundTransaction(parms), "");
      return true;
    case 119:
      dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to CM.\n", h);
      startRelay(new QueryClassesCmdOutboundTransaction(parms), "");
      return true;
    case 150:
      dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QuerySkCmd: Sending QuerySkCmdOutboundTransaction to CM for status request.\n", h);
      startRelay(new QuerySkCmdOutboundTransaction(parms), "");
      return true;
    case 141: {
      const string& target = route->targetHostName();
      // An empty target is a valid request and means this host, while a target that is named must
      // be a machine here. So empty goes to the own host name, a known n2 goes to n2, and an
      // unknown n9 gets the -3 record.
      Machine* m = target.length() == 0 ? nullptr : clusterMachine(target);
      if (target.length() == 0 || m != nullptr) {
        dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction to Schedd for status request.\n", h);
        startRelay(new QueryMClusterCmdOutboundTransaction(parms), m ? m->name() : vd_schedd::ownHostName());
        return true;
      }
      string text;
      dprintfToBuf(text, 3, "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Host %s could not be found in cluster %s.\n",
                   h, target.c_str(), route->remoteClusterName().c_str());
      answerNoHost(new QMclusterReturnData(0), parms, text);
      return false;
    }
    case 31: {
      // With this flag the listing is made here and sent straight back, so no relay starts and the
      // record returns to dispatch for deletion. The test comes before the target host is read, so
      // a target named in the request has no effect. A record that is no QueryParms skips this
      // branch and is relayed.
      if (query && (query->queryFlags() & 0x1000) != 0) {
        string args;
        // Steps come before jobs and each name is followed by a space: steps a.1 and a.2 with job
        // b give "a.1 a.2 b ".
        for (int i = 0; i < query->stepList().size(); ++i) args += query->stepList()[i] + " ";
        for (int i = 0; i < query->jobList().size(); ++i) args += query->jobList()[i] + " ";
        dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: vdq -s %s\n", h,
                 args.c_str());
        string output;
        int status = LmDaemon::theLmDaemon->vdqsProcess(args, route->remoteClusterName(), output);
        dprintfx(D_MUSTER,
                 "(MUSTER)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send vdq -s output to the local "
                 "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 route->origHostName().c_str(), route->socketPort(), route->origClusterName().c_str());
        vd::sendCmdReturnData(route, 0, vd::kReturnError, vd::kCmdRemoteCmd, status, output);
        return false;
      }
      const string& target = route->targetHostName();
      if (target.length() == 0) {
        dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to CM.\n", h);
        startRelay(new QueryRemoteJobOutboundTransaction(parms, false), "");
        return true;
      }
      if (Machine* m = clusterMachine(target)) {
        dprintfx(D_MUSTER, "(MUSTER) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction to Schedd on %s.\n",
                 h, m->name().c_str());
        startRelay(new QueryRemoteJobOutboundTransaction(parms, true), m->name());
        return true;
      }
      string text;
      dprintfToBuf(text, 3, "%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found in cluster %s.\n",
                   h, target.c_str(), route->remoteClusterName().c_str());
      answerNoHost(new QJobReturnData(0), parms, text);
      return false;
    }
    default:
      dprintfx(D_MUSTER, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n", h);
      vd_schedd::answerCommand(kDoCommand, *parms, RoadSide::kTarget, text851());
      return false;
  }
}

// ---- the user mapping ----

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms* parms) {
  static const char* const kFn = "int ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper(CmdParms*)";
  string path = vd_schedd::userMapperPath();
  // Without a mapper the name and uid stay those the other cluster sent; the root check in
  // do_command still follows.
  if (path.length() == 0) return 0;
  RemoteCmdParms* route = parms->remoteCmdParms();
  string mapped, message;
  int rc = LmDaemon::theLmDaemon->userMapperProcess(parms->userName(), route->origClusterName(), mapped, message);
  dprintfx(D_MUSTER,
           "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name is %s, "
           "message is %s, rc = %d\n",
           parms->userName().c_str(), mapped.c_str(), message.c_str(), rc);
  auto failedLine = [&] {
    dprintfx(D_MUSTER,
             "(MUSTER)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return data to "
             "the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             route->origHostName().c_str(), route->socketPort(), route->origClusterName().c_str());
  };
  if (rc == 0) {
    uid_t uid = 0;
    // A mapper that succeeds is not enough: the name must exist here, since the record needs a
    // local uid. If bob is mapped to guest7 with uid 207, the record becomes guest7 and 207. Both
    // are changed together, so the record does not pair one user's name with another's uid.
    if (localUid(mapped, &uid) == 0) {
      parms->userName() = mapped;
      parms->setUid(static_cast<int>(uid));
      return 0;
    }
    string text;
    dprintfToBuf(text, 0x82, 56, 22,
                 "%s3867-847 The mapped user name %s is not a valid user in cluster %s. The user mapping failed.\n", "",
                 mapped.c_str(), route->remoteClusterName().c_str());
    failedLine();
    vd_schedd::answerCommand(kFn, *parms, RoadSide::kTarget, text);
    return -1;
  }
  failedLine();
  // The mapper's own message has been logged above, so its buffer is reused for the text that goes
  // back.
  dprintfToBuf(message, 0x82, 56, 7, "%s3867-832 The user mapper program %s failed with rc = %d.\n", "RemoteCmd: ",
               path.c_str(), rc);
  vd_schedd::answerCommand(kFn, *parms, RoadSide::kTarget, message);
  return -1;
}

int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms* parms) {
  static const char* const kFn = "int ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper(CmdParms*)";
  if (vd_schedd::userMapperPath().length() == 0) return 0;
  RemoteCmdParms* route = parms->remoteCmdParms();
  dprintfx(D_MUSTER, "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
           parms->sub_type());
  Vector<string>* list = userListOf(parms);
  Vector<string> copy(0, 5);
  // A record with no list counts as a failure and is answered like one. An empty list passes,
  // because the loop below does not run and rc stays 0.
  int rc = list ? 0 : -1;
  // Names are replaced in a copy that is written back only when all have succeeded. For a, b, c
  // with b failing, the copy holds a mapped a beside the old b and c, and is dropped.
  if (list) copy = *list;
  for (int i = 0; i < copy.size() && rc == 0; ++i) {
    string mapped, message;
    rc = LmDaemon::theLmDaemon->userMapperProcess(copy[i], route->origClusterName(), mapped, message);
    dprintfx(D_MUSTER,
             "(MUSTER) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped user name "
             "is %s, message is %s, rc = %d\n",
             copy[i].c_str(), mapped.c_str(), message.c_str(), rc);
    if (rc == 0) copy[i] = mapped;
  }
  if (rc == 0) {
    *list = copy;
    return 0;
  }
  dprintfx(D_MUSTER,
           "(MUSTER)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, send return "
           "data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
           route->origHostName().c_str(), route->socketPort(), route->origClusterName().c_str());
  // The answer names only the cluster; which user failed is found in the loop's last log line.
  string text;
  dprintfToBuf(text, 0x82, 56, 23, "%s3867-848 The user list mapper failed in cluster %s.\n", "RemoteCmd: ",
               route->remoteClusterName().c_str());
  vd_schedd::answerCommand(kFn, *parms, RoadSide::kTarget, text);
  return -1;
}
