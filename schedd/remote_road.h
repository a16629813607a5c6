// The remote command road in the issuing cluster (docs/multicluster.md):
// a command sends RemoteCmd (135) to one of this cluster's outbound queue
// daemons, which passes the record on as ScheddRemoteCmd (142) to the
// target cluster's inbound queue daemons in their order, four attempts
// each; the target cluster's answers come back by RemoteReturnCmd (136,
// remote_return.h). Also the helpers every hop of the road shares: the
// route header, the answers to the waiting command and the multicluster
// queue.
#ifndef SCHEDD_REMOTE_ROAD_H
#define SCHEDD_REMOTE_ROAD_H

#include <vector>

#include "schedd/simple_requests.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class CmdParms;
class RemoteCmdParms;
class ReturnData;
class VdMachine;
class VdStream;

// The road of a command for trace and failure texts:
// "[OrigHostName]->[OrigClusterName:LocalOutboundSchedd]->[RemoteClusterName:RemoteInboundSchedd]",
// followed by "->[TargetHostName]" when the command names a target host.
string makeQueryDebugHeader(RemoteCmdParms* route);

namespace vd_schedd {

// This queue daemon's host name (its own machine's), for the route record.
string ownHostName();

// The sides of the road, as the answers to the waiting command name them:
// the issuing cluster answers with return type 1, code -9, status -2; the
// target cluster with return type 0, code 135 and the outcome.
enum class RoadSide { kIssuing, kTarget };

// Logs `text` at D_ALWAYS as "(MUSTER) <fn>: <text>" and returns it to the
// command waiting at `parms`' route as a final answer: from the issuing
// side (1, 1, -9, -2), or from the target side (0, 1, 135, `status`).
// Nothing when the record has no route.
void answerCommand(const char* fn, CmdParms& parms, RoadSide side, const string& text, int status = -9);

// Sends `record`, built by this daemon, back to the command waiting at
// `route`: addressed to it (host, port, token), flagged as built here
// (0x1), named with this cluster, through the issuing cluster's
// LocalOutboundSchedd. The caller keeps its reference. 1 when queued.
int returnRecord(ReturnData& record, RemoteCmdParms& route);

// Reads a road record from `s` (decoding): a parameter record with its
// route, which the caller owns; null (anything read freed) otherwise.
CmdParms* receiveParms(VdStream& s);

// Queues `t` on `machine`'s multicluster queue (TLS when the clusters use
// SSL). 1 queued (the queue owns it); 0 when the queue cannot be had.
int queueMulticluster(OutboundTransAction* t, VdMachine* machine);

// Security: the sender speaks for the cluster a record names only when that
// is the cluster its connection proved and its host is one of that
// cluster's outbound queue daemons. False with the reason otherwise.
bool sentByOutboundOf(const vd::PeerIdentity* peer, const string& cluster, string* why);

}  // namespace vd_schedd

// The base of the transactions that carry a command's parameter record on:
// 142 here, the relays of the target cluster (remote_relays.h). It owns
// the record (deleted with the transaction). With `asCommand` its
// `command` becomes the code (142, the relays 38, 39, 40 and 94); the
// other relays send it as it arrived. Its verifier stays empty: the user
// was proved once, where the command was issued, and each later hop is a
// daemon believed on its transport identity (docs/multicluster.md,
// "Verifiers").
class RemoteParmsOutboundTransaction : public OutboundTransAction {
 public:
  RemoteParmsOutboundTransaction(int command, SocketType type, CmdParms* parms, bool asCommand = true);
  ~RemoteParmsOutboundTransaction() override;

  CmdParms* parms() const { return parms_; }

 protected:
  CmdParms* parms_;
};

// ScheddRemoteCmd (142): the record to the target cluster's inbound queue
// daemons, one after the other. Each gets at most four attempts; the
// record is sent as one element and the answer is one int (0 accepted; 2
// not an inbound queue daemon for this cluster: 3861-258 to the command;
// anything else: 3867-851); after the last queue daemon's fourth failure
// the command gets 3867-852.
class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  // Takes `parms` over; `schedds` in the order the routing gave them.
  RemoteCmdOutboundTransaction(CmdParms* parms, const std::vector<VdMachine*>& schedds);

  void do_command() override;
  // 1 while the current queue daemon has attempts left (four in all); 2
  // once the transaction queued itself for the next one; 0 when none is
  // left (3867-852 to the command).
  int reInit(int attempt) override;

  // Queues the transaction on the multicluster queue of the current queue
  // daemon, or of the next that has one. 1 queued; 0 when none is left
  // (the caller still owns it).
  int queueToCurrent();

  int attempts() const { return attempts_; }
  int index() const { return index_; }
  // The answer the last attempt read; -1 when none came.
  int answer() const { return answer_; }

 protected:
  // Puts the transaction on `machine`'s multicluster queue; 1 queued. A
  // test sees the hand-over here.
  virtual int queueOn(VdMachine* machine);

 private:
  int attempts_ = 0;
  int limit_ = 3;
  int index_ = 0;
  int answer_ = -1;
  std::vector<VdMachine*> schedds_;
};

// RemoteCmd (135) from a command of this cluster (any user of the cluster;
// the record names its proved user): served only by one of this cluster's
// outbound queue daemons for the target cluster while multicluster
// processing is on (-2 otherwise, nothing kept). Answers 0 and passes the
// record on as 142; -1 when the record cannot be read.
class RemoteCmdInboundTransaction : public ScheddInbound<InboundTransAction, 135> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

#endif
