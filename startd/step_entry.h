// StepManager::Entry: what the step manager holds about one step besides
// its stored row. Private to the step manager's files.
#ifndef STARTD_STEP_ENTRY_H
#define STARTD_STEP_ENTRY_H

#include <string>
#include <vector>

#include "startd/step_manager.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"

namespace startd {

struct StepManager::Entry {
  struct PurgeTarget {
    std::string host;
    int port;
  };
  StepRow row;
  std::vector<PurgeTarget> purgeTargets;  // 16: where its terminated status goes
  long long cpuUsec[2] = {-1, -1};        // the last two samples (usage_usec)
  long long cpuAt[2] = {0, 0};            // their times, microseconds
  Job* job = nullptr;        // the received job, owned; null after a restart
  Status* status = nullptr;  // this machine's last status, owned
  StarterProcess* starter = nullptr;
  MachineQueue* queue = nullptr;  // to the starter's socket; our reference
  bool ckptRunning = false;
  bool settledSeen = false;  // a sweep found its end settled (step_sweep.cc)

  ~Entry() {
    if (job) vd::freeElement(job);
    if (status) vd::freeElement(status);
  }
};

}  // namespace startd

#endif
