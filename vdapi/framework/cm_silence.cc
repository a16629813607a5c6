/*
 * Turns the outcomes of connection attempts into cmRecovery calls. watchCentralManagerAttempt
 * drops attempts that do not concern the current central manager and feeds the others to one
 * CmSilence, whose mutex lets several queues report at once.
 */
#include "vdapi/framework/cm_silence.h"

#include <cstdlib>
#include <cstring>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/queue/machine_queue_set.h"
#include "vdapi/sync/clock.h"

namespace vd {

bool CmSilence::attempt(bool ok, long long nowMs, int limitSeconds, int* seconds) {
  std::lock_guard<std::mutex> g(m_);
  if (ok) {
    last_success_ms_ = nowMs;
    run_start_ms_ = -1;
    return false;
  }
  if (run_start_ms_ < 0) {
    run_start_ms_ = nowMs;
    // A new run must not wait out the interval left by an earlier one.
    next_call_ms_ = 0;
  }
  long long limitMs = static_cast<long long>(limitSeconds) * 1000;
  // With a limit of 300, a last success at 0 ms and a run begun at 10000, a failure at 310001 is
  // due: it names 311 seconds, and the next call waits until 610001.
  if (nowMs - run_start_ms_ <= limitMs || nowMs < next_call_ms_) return false;
  next_call_ms_ = nowMs + limitMs;
  // Rounded up: a call that is due names more than the limit, which is how
  // the daemons tell it from one that is not.
  *seconds = static_cast<int>((nowMs - last_success_ms_ + 999) / 1000);
  return true;
}

void watchCentralManagerAttempt(MachineQueue* queue, bool ok) {
  static CmSilence watch(vd::Clock::monotonic());
  const char* service = queue->service().c_str();
  if (strcmp(service, kNegotiatorService) != 0 && strcmp(service, kCollectorService) != 0) return;
  string cm = currentCentralManager();
  if (cm.length() == 0 || nameCompare(queue->host().c_str(), cm.c_str()) != 0) return;
  int limit = atoi(param("CENTRAL_MANAGER_HEARTBEAT_INTERVAL").c_str());
  if (limit < 1) limit = 300;
  int seconds = 0;
  if (!watch.attempt(ok, vd::Clock::monotonic(), limit, &seconds)) return;
  if (VdNetProcess* np = VdNetProcess::theVdNetProcess) np->cmRecovery(cm, seconds);
}

}  // namespace vd
