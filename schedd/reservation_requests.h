// A user's request for an advance reservation (MakeReservationCmd 123):
// numbered here, forwarded to the central manager, which decides, and its
// verdict passed back. The connection thread waits for the verdict with
// its configuration share given up, so a drain or a re-read waiting for
// the write lock never holds back the queue thread that brings the answer.
#ifndef SCHEDD_RESERVATION_REQUESTS_H
#define SCHEDD_RESERVATION_REQUESTS_H

#include <condition_variable>
#include <memory>
#include <mutex>

#include "schedd/simple_requests.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"

class VdMakeReservationParms;

// Where the central manager's verdict meets the waiting command: shared,
// so neither side outlives what the other still uses.
struct ReservationVerdict {
  std::mutex mu;
  std::condition_variable cv;
  bool posted = false;  // under mu
  int code = -8;        // under mu
  // Posts `code` once; a later post keeps the first.
  void post(int value);
  // Waits for the post, the thread control given up; the code.
  int wait();
};

class MakeReservationInboundTransaction : public ScheddInbound<InboundTransAction, 123> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// The request to the central manager; retried twice, then given up. Its
// end, answered or not, posts its result (-8 until an answer came).
class MakeReservationOutboundTransaction : public OutboundTransAction {
 public:
  MakeReservationOutboundTransaction(VdMakeReservationParms* request, std::shared_ptr<ReservationVerdict> verdict);
  ~MakeReservationOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempt) override;

 private:
  VdMakeReservationParms* request_;  // the command's, outlives this
  std::shared_ptr<ReservationVerdict> verdict_;
  int result_ = -8;
  vd::RetryLimit retry_{2};
};

#endif
