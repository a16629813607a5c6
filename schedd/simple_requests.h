// The queue daemon's simple inbound requests (the central manager's
// orders, which hand the stream to the state machine, are in
// cm_order_transactions.h): Drain, Flush and Resume, the requests answered
// here (SendAllJobs, SendAllReservations,
// EnableNegotiatorQueue, ClearJobQueueKey, CM_Notify, DaemonInfo), the
// master's switches (ProtocolReset, the log switches), the multicluster
// description (QueryMClusterCmd), and the other multicluster codes, which
// are named but refused until their family.
// Every class's filter is its row of the command table.
#ifndef SCHEDD_SIMPLE_REQUESTS_H
#define SCHEDD_SIMPLE_REQUESTS_H

#include "schedd/lm_daemon.h"
#include "schedd/schedd_commands.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/protocol_reset.h"

class Element;
class VdStream;

// An inbound class of the daemon: `Base` with the filter of row `Code`.
template <class Base, int Code>
class ScheddInbound : public Base {
 public:
  using Base::Base;
  int commandFilter() override { return scheddCommandFilter(Code, *this); }
};

// Drain 45, Flush 47 and Resume 46 change the state the whole daemon
// works by, so they run under the configuration lock taken for write.
class DrainInboundTransaction : public ScheddInbound<InboundTransAction, 45> {
 public:
  using ScheddInbound::ScheddInbound;
  void log_trans_start() override;
  void log_trans_end() override;
  void do_command() override;
};

class FlushInboundTransaction : public ScheddInbound<InboundTransAction, 47> {
 public:
  using ScheddInbound::ScheddInbound;
  void log_trans_start() override;
  void log_trans_end() override;
  void do_command() override;
};

class ResumeInboundTransaction : public ScheddInbound<InboundTransAction, 46> {
 public:
  using ScheddInbound::ScheddInbound;
  void log_trans_start() override;
  void log_trans_end() override;
  void do_command() override;
};

// SendAllJobs 25: blocks the central manager's negotiator queue (118
// unblocks it), then every job under 0x23000019 and two XDR ints 29.
class SendAllJobsInboundTransaction : public ScheddInbound<InboundTransAction, 25> {
 public:
  using ScheddInbound::ScheddInbound;
  void log_trans_start() override;
  void do_command() override;
};

// SendAllReservations 131: acknowledged; the reservations follow with the
// reservation family.
class SendAllReservationsInboundTransaction : public ScheddInbound<InboundTransAction, 131> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// EnableNegotiatorQueue 118: acknowledged, then the negotiator queue
// flows again, even when the acknowledgement failed.
class EnableNegotiatorQueueInboundTransaction : public ScheddInbound<InboundTransAction, 118> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// ClearJobQueueKey 152: one int; no answer.
class ClearJobQueueKeyInboundTransaction : public ScheddInbound<InboundTransAction, 152> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// CM_Notify 67: the new central manager's name, under the configuration
// write lock; no answer.
class CMnotifyInboundTransaction : public ScheddInbound<InboundTransAction, 67> {
 public:
  using ScheddInbound::ScheddInbound;
  void log_trans_start() override;
  void log_trans_end() override;
  void do_command() override;

 private:
  string name_;
};

// DaemonInfo 82: one integer element; bit 0x80 asks for the performance
// data, any other value gets no answer.
class DaemonInfoInboundTransaction : public ScheddInbound<InboundTransAction, 82> {
 public:
  using ScheddInbound::ScheddInbound;
  ~DaemonInfoInboundTransaction() override;
  void do_command() override;

 private:
  Element* request_ = nullptr;
};

// ProtocolReset 36 from this machine's master.
class ScheddProtocolResetInbound : public ScheddInbound<InProtocolResetCommand, 36> {
 public:
  using ScheddInbound::ScheddInbound;
  int set_thread_control() override;
  void do_command() override;
};

// The master's log switches: 111 turns the log off (0) or on, 112 is
// logged only; each one integer element, answered 1.
class LogsControlInboundTransaction : public ScheddInbound<InboundTransAction, 111> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

class SavelogControlInboundTransaction : public ScheddInbound<InboundTransAction, 112> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// QueryMClusterCmd 141: the multicluster description, to any user of the
// cluster (the multicluster wave widens it to other clusters' inbound
// queue daemons).
class QueryMClusterCmdInboundTransaction : public ScheddInbound<InboundTransAction, 141> {
 public:
  using ScheddInbound::ScheddInbound;
  void do_command() override;
};

// A code whose family has not landed: its row refuses every sender, so
// nothing ever runs; the driver is there so that logs and counters name it.
template <int Code>
class RefusedInbound : public ScheddInbound<InboundTransAction, Code> {
 public:
  using ScheddInbound<InboundTransAction, Code>::ScheddInbound;
  void do_command() override {}
};

#endif
