/*
 * Walks a transaction along a list of machines until one takes it. The caller starts it with
 * queueToTarget; after a failed attempt reInit either keeps it on the same queue or advances
 * index_ and queues it again through queueToTarget. The mail transaction adds the exchange itself
 * and reports mail that was refused or could not be sent anywhere.
 */
#include "vdapi/queue/remote_return_transaction.h"

#include "vdapi/framework/cluster_mail_route.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/forward_mail_transaction.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"

RemoteReturnOutboundTransaction::RemoteReturnOutboundTransaction(int command,
                                                                 const SimpleVector<VdMachine*>& machines)
    : OutboundTransAction(command, SOCK_TYPE_STREAM) {
  machines_ = machines;
  high_kind_ = 2;
  low_kind_ = 2;
}

RemoteReturnOutboundTransaction::~RemoteReturnOutboundTransaction() { machines_.clear(); }

VdMachine* RemoteReturnOutboundTransaction::target() const {
  // Null for an empty list and once index_ has passed the last machine; callers test for it.
  return index_ < machines_.size() ? machines_[index_] : nullptr;
}

int RemoteReturnOutboundTransaction::queueToTarget() {
  VdMachine* m = target();
  if (!m) return 0;
  MachineQueue* q = m->queueSet().multiclusterQueue(m->name().c_str());
  if (!q) return 0;
  int rc = q->enQueue(this, m);
  q->rel_ref();
  return rc;
}

int RemoteReturnOutboundTransaction::reInit(int) {
  // With limit_ 3, failures one to three return 1 and the fourth, making attempts_ 4, moves on to
  // the next machine.
  if (++attempts_ <= limit_) return 1;
  VdMachine* failed = target();
  while (++index_ < machines_.size()) {
    // Each machine starts with a full set of attempts.
    attempts_ = 0;
    dprintfx(D_MUSTER, "(MUSTER) %s: %s not reached after %d attempts; trying %s.\n", transaction_name(command_),
             failed ? failed->name().c_str() : "", limit_ + 1, target()->name().c_str());
    // A machine whose queue does not take the transaction is passed over at once, without using up
    // attempts. On success the new queue owns this object, so return straight away.
    if (queueToTarget()) return 2;
  }
  dprintfx(D_ALWAYS, "%s: no queue daemon of the other cluster could be reached; given up.\n",
           transaction_name(command_));
  return 0;
}

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(const string& cluster, const string& user,
                                                             const string& submitHost, const string& subject,
                                                             string message, SimpleVector<VdMachine*>& schedds)
    : RemoteReturnOutboundTransaction(vd::kCmdRemoteMail, schedds),
      cluster_(cluster),
      user_(user),
      submit_host_(submitHost),
      subject_(subject),
      message_(message) {
  dprintfx(D_MUSTER,
           "(MUSTER) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = %s\n",
           user_.c_str(), submit_host_.c_str(), message_.c_str(), subject_.c_str());
}

void RemoteMailOutboundTransaction::do_command() {
  // A retry must not show the answer of an earlier attempt.
  answer_ = -1;
  stream_->encode();
  vd::ClusterMail mail{cluster_, user_, submit_host_, subject_, message_, ""};
  if (!vd::sendMailRecord(*stream_, mail)) {
    status_ = 0;
    return;
  }
  if (!vd::receiveAck(*stream_, answer_)) {
    answer_ = -1;
    status_ = 0;
    return;
  }
  // A refusal leaves status_ alone, because the exchange itself worked; only failed sends and
  // reads set it to 0.
  if (answer_ != 1) {
    VdMachine* m = target();
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "The queue daemon %s of cluster %s refused the mail (answer %d).\n",
                 m ? m->name().c_str() : "", cluster_.c_str(), answer_);
    vd::reportUndeliveredClusterMail(cluster_, reason, message_);
  }
}

int RemoteMailOutboundTransaction::reInit(int attempt) {
  int rc = RemoteReturnOutboundTransaction::reInit(attempt);
  // Results 1 and 2 mean another attempt is pending, so only the final give-up is reported. After
  // 2 another queue owns the transaction, and no member is touched here.
  if (rc == 0) {
    string reason;
    dprintfToBuf(reason, D_NOHEADER, "No queue daemon of cluster %s could be reached.\n", cluster_.c_str());
    vd::reportUndeliveredClusterMail(cluster_, reason, message_);
  }
  return rc;
}
