// Outbound transactions to another cluster's queue daemons: a list of
// target machines, tried in order on their multicluster queues. Each
// machine gets up to `limit` retries after its first attempt; then the
// transaction moves itself to the next machine's queue (reInit 2), and
// is given up after the last one.
#ifndef VDAPI_QUEUE_REMOTE_RETURN_TRANSACTION_H
#define VDAPI_QUEUE_REMOTE_RETURN_TRANSACTION_H

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class VdMachine;

class RemoteReturnOutboundTransaction : public OutboundTransAction {
 public:
  // The machines are borrowed (machines live as long as the program).
  RemoteReturnOutboundTransaction(int command, const SimpleVector<VdMachine*>& machines);
  ~RemoteReturnOutboundTransaction() override;

  // Queues the transaction on the current target's multicluster queue.
  // Non-zero: queued (the queue owns it). 0: no target is left; the
  // caller still owns it.
  int queueToTarget();
  // The retry rule above.
  int reInit(int attempt) override;

  VdMachine* target() const;
  int targetIndex() const { return index_; }

 protected:
  int index_ = 0;
  mutable SimpleVector<VdMachine*> machines_{0, 5};
  int attempts_ = 0;
  int limit_ = 3;
};

// The remote mail command 139: cluster, user, submitting host, subject
// and message, each a string, in one record; the receiver answers one int
// (1 delivered). Any other answer is a refusal that ends the transaction;
// a refusal and the give-up after the last queue daemon are reported to
// this daemon's administrators (vd::reportUndeliveredClusterMail).
class RemoteMailOutboundTransaction : public RemoteReturnOutboundTransaction {
 public:
  RemoteMailOutboundTransaction(const string& cluster, const string& user, const string& submitHost,
                                const string& subject, string message, SimpleVector<VdMachine*>& schedds);
  void do_command() override;
  int reInit(int attempt) override;
  // The answer the last attempt read; -1 when none came.
  int answer() const { return answer_; }

  const string& cluster() const { return cluster_; }
  const string& user() const { return user_; }
  const string& submitHost() const { return submit_host_; }
  const string& subject() const { return subject_; }
  const string& message() const { return message_; }

 private:
  string cluster_;
  string user_;
  string submit_host_;
  string subject_;
  string message_;
  int answer_ = -1;
};

#endif
