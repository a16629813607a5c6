// The watch over the central manager's silence. The negotiator and
// collector queues of the current central manager report every attempt;
// the first failure of a run of failed attempts starts the run, and a
// success on either queue ends it. After a failed attempt more than
// CENTRAL_MANAGER_HEARTBEAT_INTERVAL seconds into the run, the daemon's
// VdNetProcess::cmRecovery(name, seconds since the last success, rounded
// up) is
// called, and again only one interval later while the run lasts.
// Requests accepted from the central manager do not count: a machine
// daemon receives none, and one rule serves every daemon.
#ifndef VDAPI_FRAMEWORK_CM_SILENCE_H
#define VDAPI_FRAMEWORK_CM_SILENCE_H

#include <mutex>

#include "vdapi/base/vd_string.h"

class MachineQueue;

namespace vd {

class CmSilence {
 public:
  // `nowMs` is the process's monotonic clock at the start.
  explicit CmSilence(long long nowMs) : last_success_ms_(nowMs) {}

  // One attempt to central manager `cm` at `nowMs`, with the limit in
  // seconds. True when cmRecovery is due now; *seconds is then the time
  // since the last success in whole seconds rounded up, so always more
  // than the limit.
  bool attempt(bool ok, long long nowMs, int limitSeconds, int* seconds);

 private:
  std::mutex m_;
  long long last_success_ms_;    // under m_
  long long run_start_ms_ = -1;  // under m_: the first failure of the run, -1 none
  long long next_call_ms_ = 0;   // under m_
};

// The queues' attempt hook that feeds the process's watch and calls
// cmRecovery; installed by VdNetProcess on its first queue to the central
// manager.
void watchCentralManagerAttempt(MachineQueue* queue, bool ok);

}  // namespace vd

#endif
