// The remote command road in the target cluster: ScheddRemoteCmd (142)
// from another cluster's outbound queue daemon. The inbound queue daemon
// checks who sends it and that it serves the issuing cluster, answers,
// maps the issuing user (and a cancel's, hold's or job query's user list)
// to users of this cluster, and hands the command to whoever carries it
// out; every failure after the answer goes back to the waiting command.
// docs/multicluster.md.
#ifndef SCHEDD_REMOTE_DISPATCH_H
#define SCHEDD_REMOTE_DISPATCH_H

#include "schedd/simple_requests.h"
#include "vdapi/base/vd_string.h"

class CmdParms;

class ScheddRemoteCmdInboundTransaction : public ScheddInbound<InboundTransAction, 142> {
 public:
  using ScheddInbound::ScheddInbound;
  // Answers -1 (unreadable), 2 (the sender is no outbound queue daemon of
  // the cluster it names, or this daemon is no inbound queue daemon for
  // it: nothing is done) or 0, then dispatches.
  void do_command() override;

  // The issuing user's mapping: with CLUSTER_USER_MAPPER set, the exit's
  // answer becomes the record's user (and its uid), which must be a user
  // here. 0 to go on; -1 when the mapping failed and the waiting command
  // was told (3867-832, or 3867-847 for a name unknown here). Without a
  // mapper the record stays as it came (0).
  int RemoteCmdUserMapper(CmdParms* parms);
  // The user list of a cancel (15), hold (28) or query (43): each name
  // mapped in turn; the first failure stops the loop and the command gets
  // 3867-848, the list unchanged. 0 / -1 as above; 0 without a mapper.
  int RemoteCmdUserListMapper(CmdParms* parms);

 private:
  // The types' branches; each ends with the record handed to a relay or
  // deleted. dispatchQuery is true when a relay took the record.
  void dispatch(CmdParms* parms);
  bool dispatchQuery(CmdParms* parms);
  // Queues `relay` (which owns its record) to the central manager, or to
  // the queue daemon on `host`; when it cannot be queued the command gets
  // the relay's give-up answer.
  template <class Relay>
  void startRelay(Relay* relay, const string& host);
};

#endif
