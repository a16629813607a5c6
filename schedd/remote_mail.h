// Mail between clusters at the queue daemon (docs/mail.md, "Mail between
// clusters"): ForwardMailCmd (149) from a daemon of this cluster hands a
// mail for another cluster's user to this queue daemon, which sends it on
// as RemoteMailCmd (139) when it is an outbound host for that cluster;
// RemoteMailCmd from another cluster's queue daemon delivers a mail for a
// user of this cluster here. Both carry the mail record: cluster, user,
// submit host, subject, message.
#ifndef SCHEDD_REMOTE_MAIL_H
#define SCHEDD_REMOTE_MAIL_H

#include "schedd/simple_requests.h"
#include "vdapi/framework/trans_action.h"

// 149, from a daemon of this cluster. Answers 1 to a record; then a mail
// for this cluster is delivered here, one for a cluster this daemon is
// outbound for goes on as 139, and any other (or any while multicluster
// processing is off) is refused: logged and told to the administrators,
// never sent on as 149. A record that did not read whole goes no further.
class ForwardMailInboundTransaction : public ScheddInbound<InboundTransAction, 149> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// 139, from another cluster's queue daemon. Delivered here (answer 1) when
// the mail names this cluster and this daemon is an inbound host for the
// sender's proved cluster; otherwise answered 0, logged, not delivered. A
// record that did not read whole is answered 1 and not delivered.
class RemoteMailInboundTransaction : public ScheddInbound<InboundTransAction, 139> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

#endif
