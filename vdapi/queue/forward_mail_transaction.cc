/*
 * Hands one mail to a queue daemon and reports it as undelivered when that fails for good. The
 * machine queue runs do_command, which writes the record and then waits for the answer. A failed
 * send or read clears the status, which leads the queue to reInit for another attempt, while a
 * refusal is reported straight away.
 */
#include "vdapi/queue/forward_mail_transaction.h"

#include "vdapi/framework/cluster_mail_route.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

bool vd::sendMailRecord(VdStream& s, const ClusterMail& mail) {
  ClusterMail m = mail;  // the stream routes in both directions
  return s.route(m.cluster) && s.route(m.user) && s.route(m.submitHost) && s.route(m.subject) &&
         s.route(m.message) && s.endofrecord(1);
}

ForwardMailOutboundTransaction::ForwardMailOutboundTransaction(const vd::ClusterMail& mail)
    : OutboundTransAction(vd::kCmdForwardMail, SOCK_TYPE_STREAM), mail_(mail) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestQueueDaemon;
}

void ForwardMailOutboundTransaction::do_command() {
  static const char* const kFn = "ForwardMailOutboundTransaction::do_command";
  const char* host = machine() ? machine()->name().c_str() : "";
  VdStream& s = *stream();
  s.encode();
  answer_ = -1;
  if (!vd::sendMailRecord(s, mail_)) {
    dprintfx(D_ALWAYS, "%s: Cannot send the mail for cluster %s to %s.\n", kFn, mail_.cluster.c_str(), host);
    setStatus(0);
    return;
  }
  if (!vd::receiveAck(s, answer_)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s.\n", kFn, host);
    // A failed read may have left something here; answer() must give -1 when none came.
    answer_ = -1;
    setStatus(0);
    return;
  }
  // The status stays untouched, unlike in the failures above, so a refusal does not lead to reInit
  // and a second report.
  if (answer_ != 1) {
    // A refusal is final: the same daemon would refuse it again.
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "The queue daemon %s refused the mail for cluster %s (answer %d).\n", host,
                 mail_.cluster.c_str(), answer_);
    vd::reportUndeliveredClusterMail(mail_.cluster, reason, mail_.message);
  }
}

int ForwardMailOutboundTransaction::reInit(int) {
  // 1 keeps the entry pending in the queue, which backs off and sends the whole record again; 0
  // below makes it drop the transaction.
  if (retries_.again()) return 1;
  string reason;
  dprintfToBuf(reason, D_NOHEADER, "The mail for cluster %s could not be handed to the queue daemon %s after %d attempts.\n",
               mail_.cluster.c_str(), machine() ? machine()->name().c_str() : "", retries_.made());
  vd::reportUndeliveredClusterMail(mail_.cluster, reason, mail_.message);
  return 0;
}
