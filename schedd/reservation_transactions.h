// The reservations between the queue daemon and the central manager:
// ChangeReservation 124 (a reservation added or replaced), RemoveReservation
// 125 (removed, its end recorded in the history with reservation accounting
// on), JobBind 126 (a step bound to a reservation), and the exchange of
// every reservation both hold (ReservationSync 132, which SendAllReservations
// 131 queues). 124 and 126 answer 0 before they store; a failed store is
// only logged and the central manager repairs it through 131/132.
#ifndef SCHEDD_RESERVATION_TRANSACTIONS_H
#define SCHEDD_RESERVATION_TRANSACTIONS_H

#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"

class ChangeReservationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(124, *this); }
  void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(125, *this); }
  void do_command() override;
};

class JobBindInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(126, *this); }
  void do_command() override;
};

// ReservationSync 132 to the central manager: this daemon's reservations,
// closed by the integer element -1, then the central manager's, closed by
// any integer element, which replace or add to this daemon's. Limit 5.
class ReservationSyncOutboundTransaction : public OutboundTransAction {
 public:
  ReservationSyncOutboundTransaction();
  void do_command() override;
  int reInit(int attempt) override;
  // The counts of the last pass.
  int sent() const { return sent_; }
  int received() const { return received_; }

 private:
  int attempts_ = 0;
  int limit_ = 5;
  int sent_ = 0;
  int received_ = 0;
};

#endif
