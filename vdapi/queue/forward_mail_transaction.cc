#include "vdapi/queue/forward_mail_transaction.h"

#include "vdapi/framework/cluster_mail_route.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

ForwardMailOutboundTransaction::ForwardMailOutboundTransaction(const string& cluster, const string& user,
                                                               const string& submitHost, const string& subject,
                                                               const string& message)
    : OutboundTransAction(vd::kCmdForwardMail, SOCK_TYPE_STREAM),
      cluster_(cluster),
      user_(user),
      submit_host_(submitHost),
      subject_(subject),
      message_(message) {
  high_kind_ = vd::kWriterQueueDaemon;
  low_kind_ = vd::kDestQueueDaemon;
}

void ForwardMailOutboundTransaction::do_command() {
  static const char* const kFn = "ForwardMailOutboundTransaction::do_command";
  const char* host = machine() ? machine()->name().c_str() : "";
  VdStream& s = *stream();
  s.encode();
  answer_ = -1;
  if (!s.route(cluster_) || !s.route(user_) || !s.route(submit_host_) || !s.route(subject_) || !s.route(message_) ||
      !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send the mail for cluster %s to %s.\n", kFn, cluster_.c_str(), host);
    setStatus(0);
    return;
  }
  if (!vd::receiveAck(s, answer_)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s.\n", kFn, host);
    answer_ = -1;
    setStatus(0);
    return;
  }
  if (answer_ != 1) {
    // A refusal is final: the same daemon would refuse it again.
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "The queue daemon %s refused the mail for cluster %s (answer %d).\n", host,
                 cluster_.c_str(), answer_);
    vd::reportUndeliveredClusterMail(cluster_, reason, message_);
  }
}

int ForwardMailOutboundTransaction::reInit(int) {
  if (retries_.again()) return 1;
  string reason;
  dprintfToBuf(reason, D_NOHEADER, "The mail for cluster %s could not be handed to the queue daemon %s after %d attempts.\n",
               cluster_.c_str(), machine() ? machine()->name().c_str() : "", retries_.made());
  vd::reportUndeliveredClusterMail(cluster_, reason, message_);
  return 0;
}
