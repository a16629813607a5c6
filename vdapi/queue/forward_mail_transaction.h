// ForwardMailCmd (149): a mail for a user of another cluster, handed to one
// of this cluster's outbound queue daemons for that cluster, which sends it
// on to the other cluster as RemoteMailCmd (139). docs/mail.md.
#ifndef VDAPI_QUEUE_FORWARD_MAIL_TRANSACTION_H
#define VDAPI_QUEUE_FORWARD_MAIL_TRANSACTION_H

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/mail/cluster_mailer.h"
#include "vdapi/queue/retry_limit.h"

class VdStream;

// The five strings of the mail record (cluster, user, submit host, subject,
// message) in one record; the receiver answers one int (1 taken on). Five
// retries after the first attempt; an answer other than 1, and the give-up,
// are reported to the sending daemon's administrators
// (vd::reportUndeliveredClusterMail) and end the transaction.
class ForwardMailOutboundTransaction : public OutboundTransAction {
 public:
  // Sends the five texts of `mail` (its forwarding host is not sent).
  explicit ForwardMailOutboundTransaction(const vd::ClusterMail& mail);

  void do_command() override;
  int reInit(int attempt) override;

  const vd::ClusterMail& mail() const { return mail_; }
  // The answer the last attempt read; -1 when none came.
  int answer() const { return answer_; }

 private:
  vd::ClusterMail mail_;
  int answer_ = -1;
  vd::RetryLimit retries_{5};
};

namespace vd {

// Writes the mail record (cluster, user, submit host, subject, message)
// and ends it: the record 149 and 139 share. True when all was written.
bool sendMailRecord(VdStream& s, const ClusterMail& mail);

}  // namespace vd

#endif
