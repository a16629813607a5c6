// A test transaction: sends its number and reads an acknowledgement of 1;
// reInit follows the retry rule of a class with `limit` failures (-1:
// none) or answers as told. Counters tell what happened to each object.
#ifndef VDAPI_TESTS_QUEUE_QUEUE_TEST_TX_H
#define VDAPI_TESTS_QUEUE_QUEUE_TEST_TX_H

#include <rpc/xdr.h>

#include <atomic>
#include <functional>

#include "vdapi/framework/trans_action.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/thread.h"

namespace vd_test {

constexpr int kTestCommand = 77;

struct TxCounters {
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> dequeued{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> gave_up{0};
  std::atomic<int> reinits{0};
  std::atomic<int> succeeded{0};
  // Runs of do_command or reInit without the thread control.
  std::atomic<int> uncontrolled{0};
  int live() const { return made - destroyed; }
};

class TestTx : public OutboundTransAction {
 public:
  TestTx(TxCounters& c, int id, int limit, SocketType type = SOCK_TYPE_STREAM)
      : OutboundTransAction(kTestCommand, type), c_(c), id_(id), limit_(limit) {
    high_kind_ = 2;
    low_kind_ = 4;
    ++c_.made;
  }
  ~TestTx() override { ++c_.destroyed; }

  void do_command() override {
    if (!Thread::holdsControl()) ++c_.uncontrolled;
    int v = id_;
    stream_->encode();
    if (!xdr_int(stream_->xdrs(), &v) || !stream_->endofrecord(1)) {
      status_ = 0;
      return;
    }
    if (socketType() == SOCK_TYPE_DGRAM) return;
    int ack = -1;
    if (!vd::receiveAck(*stream_, ack) || ack != 1) status_ = 0;
    if (status_) ++c_.succeeded;
  }
  int reInit(int) override {
    ++c_.reinits;
    if (!Thread::holdsControl()) ++c_.uncontrolled;
    if (onReInit) return onReInit(this);
    if (limit_ < 0) return 1;
    if (++failures_ <= limit_) return 1;
    ++c_.gave_up;
    return 0;
  }
  void dequeued() override {
    ++c_.dequeued;
    OutboundTransAction::dequeued();
  }
  void cancel() override { ++c_.cancelled; }

  int id() const { return id_; }
  // Replaces the retry rule when set.
  std::function<int(TestTx*)> onReInit;

 private:
  TxCounters& c_;
  int id_;
  int limit_;
  int failures_ = 0;
};

}  // namespace vd_test

#endif
