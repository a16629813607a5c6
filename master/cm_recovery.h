// Central manager failover between the masters of the central manager
// list: the first entry is the primary, every later one an alternate. The
// active master sends heartbeats (68) to the masters of the later entries;
// an alternate whose predecessors fell silent for the time-out starts the
// central manager itself, and retires (70) when one ahead of it speaks
// again. Every master keeps the last known central manager, writes it to
// the Vandl_CM record and tells its local daemons (67).
//
// The Master operations are in cm_recovery.cc; this header holds the
// list entry, the timer and the outbound transactions.
#ifndef MASTER_CM_RECOVERY_H
#define MASTER_CM_RECOVERY_H

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"
#include "vdapi/sync/interval_timer.h"

struct CmrEntry {
  string name;
  long long lastHeard = 0;  // vd::Clock::monotonic() ms
  int alive = 1;
};

// The stand-by check and the heartbeats. Its action holds the
// configuration read lock (lock_needed 1), which the stand-by check swaps
// for the write lock.
class CMRTimer : public IntervalTimer {
 public:
  ~CMRTimer() override;
  int lock_needed() override { return 1; }
  void IntervalAction() override;
  long long lastHeartbeatSent = 0;   // monotonic ms
  long long lastHeartbeatCheck = 0;  // monotonic ms
  long long tickTime = 0;            // monotonic ms
};

// CMnotify (67): the central manager's host name, one retry, none while
// the master shuts down. Destination kind as the receiver is (0 another
// master, 2 the schedd, 4 the startd).
class CMnotifyStreamCommandOut : public OutboundTransAction {
 public:
  CMnotifyStreamCommandOut(const string& name, int destination);
  void do_command() override;
  int reInit(int attempt) override;
  const string& name() const { return name_; }

 private:
  string name_;
  int retries_ = 1;
};

// CMheartbeat (68) as a datagram; a failed send is replaced once by the
// same over a stream, which is not retried.
class CMheartbeatCommandOut : public OutboundTransAction {
 public:
  CMheartbeatCommandOut(const string& target, bool stream);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  string target_;
  bool stream_form_;
};

// CMrequest (69): who is the active central manager; never retried.
class CMrequestCommandOut : public OutboundTransAction {
 public:
  CMrequestCommandOut();
  void do_command() override;
  int reInit(int) override { return 0; }
};

// CMretiring (70): an alternate retires; repeated until delivered.
class CMretiringCommandOut : public OutboundTransAction {
 public:
  CMretiringCommandOut();
  void do_command() override;
  int reInit(int) override;
};

#endif
