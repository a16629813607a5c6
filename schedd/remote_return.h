// The last hop of the remote command road, in the issuing cluster's
// relaying queue daemon: RemoteReturnCmd (136) from another cluster's
// queue daemon carries one answer record, which goes on to the waiting
// command's listener (a machine of this cluster only); the answer to a
// move of a job also starts its removal or release in its home queue
// daemon (RemoveMovedJob 144, whose sender is here). docs/multicluster.md.
#ifndef SCHEDD_REMOTE_RETURN_H
#define SCHEDD_REMOTE_RETURN_H

#include <functional>

#include "schedd/simple_requests.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class ReturnData;

class RemoteReturnInboundTransaction : public ScheddInbound<InboundTransAction, 136> {
 public:
  using ScheddInbound::ScheddInbound;
  // Answers 1 for a readable record, 0 otherwise. The record is relayed
  // only when it names the sender's cluster and a waiting host of this
  // cluster; logged otherwise.
  void do_command() override;
};

// RemoveMovedJob (144) to the queue daemon that holds a moved job: the job
// id, the move's result (0: taken over) and the move's token (the moving
// command's return token, which names the move) in one record, then that
// daemon's int (1 received). Five retries after the first attempt, then
// given up with a line; with `onAnswered` (a sender that keeps its copy
// of the job until the home knows) retried without limit, the queue's
// back-off growing to its limit, and `onAnswered` run on the queue's
// thread once the home answered 1.
class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
 public:
  RemoveMovedJobOutboundTransaction(const string& jobId, int result, const string& token,
                                    std::function<void()> onAnswered = {});

  void do_command() override;
  int reInit(int attempt) override;

  const string& jobId() const { return job_id_; }
  int result() const { return result_; }
  const string& token() const { return token_; }
  int attempts() const { return attempts_; }

 private:
  string job_id_;
  int result_;
  string token_;
  int attempts_ = 0;
  int limit_ = 5;
  std::function<void()> on_answered_;
};

namespace vd_schedd {

// Queues a 144 with `jobId`, `result` and the move's `token` for the queue daemon on `host`,
// which must be a queue daemon of this cluster (a machine of it whose
// stanza says schedd_host); otherwise logged, nothing sent. With
// `onAnswered`, sent until answered (see RemoveMovedJobOutboundTransaction).
// 1 queued.
int queueRemoveMovedJob(const string& host, const string& jobId, int result, const string& token,
                        std::function<void()> onAnswered = {});

}  // namespace vd_schedd

#endif
