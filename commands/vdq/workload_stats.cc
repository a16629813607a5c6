/*
 * Prints CPU and real-memory figures fetched from machine daemons, either for one named step on
 * one named machine or for each running step of a job query. Both paths send one step id per
 * VdQueryZrmStat query to one host, then choose the text from the object returned, the query's
 * status and the object's answer code. DisplayZrmStatInfo prints the host heading itself, so its
 * callers print only the step banner. A daemon failure sets the exit status to 1, while having
 * nothing to report leaves it alone.
 */
#include "commands/vdq/workload_stats.h"

#include <string>

#include "commands/support/exit_status.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/model/zrm_stat.h"

namespace {

void noStatus() { dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName); }

void hostHeading(const char* host) {
  dprintfx(0x83, 14, 403, "%1$s", host);
  dprintfx(D_ALWAYS | D_NOHEADER, ":\n");
}

void machineDaemonFailed(const char* host) {
  dprintfx(0x83, 15, 112, "%1$s: 3861-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
           MyName, "Vandl_startd", host);
  set_rc(1);
}

}  // namespace

int DisplayZrmStatInfo(const char* host, ZrmStat* stat) {
  if (stat == nullptr) return -1;
  hostHeading(host);
  dprintfx(0x83, 14, 440, "\tResource: CPU\n");
  dprintfx(0x83, 14, 441, "\t\tsnapshot: %1$d\n", stat->cpuSnapshot());
  dprintfx(0x83, 14, 442, "\t\ttotal: %1$lld\n", stat->cpuTotal());
  dprintfx(0x83, 14, 443, "\tResource: Real Memory\n");
  dprintfx(0x83, 14, 441, "\t\tsnapshot: %1$d\n", stat->memorySnapshot());
  dprintfx(0x83, 14, 444, "\t\thigh water: %1$lld\n", stat->memoryHighWater());
  return 0;
}

// Only the first entry of each list is used, so both must hold at least one string. An answer code
// other than 0, 2 or 3 prints nothing and returns 0.
int ProcessZrmStat(char** hosts, char** steps) {
  VdQueryZrmStat query;
  char* one[] = {steps[0], nullptr};
  query.setRequest(4, one, 0, 0);
  int count = 0, status = 0;
  auto* stat = dynamic_cast<ZrmStat*>(query.getObjs(0, hosts[0], &count, &status));
  if (stat == nullptr) {
    // Without an object, -6 and any status of zero or above mean there is nothing to report; the
    // other negative values are daemon failures.
    if (status < 0 && status != -6) {
      machineDaemonFailed(hosts[0]);
      return -1;
    }
    noStatus();
    return 0;
  }
  int code = stat->answer();
  if (code == 3) {
    hostHeading(hosts[0]);
    dprintfx(0x83, 14, 437, "\tConsumable Resources are not being enforced.\n");
  } else if (code == 2) {
    hostHeading(hosts[0]);
    dprintfx(0x83, 14, 438, "\tStep %1$s is not currently running.\n", steps[0]);
  } else if (code == 0) {
    dprintfx(0x83, 14, 439, "=============== Job Step %1$s ===============\n", steps[0]);
    return DisplayZrmStatInfo(hosts[0], stat);
  }
  return 0;
}

int ProcessJobsForZrmStat(VdQueryJobs* query) {
  if (query == nullptr) {
    set_rc(1);
    return -1;
  }
  int count = 0, status = 0;
  Element* first = query->getObjs(2, nullptr, &count, &status);
  if (first == nullptr) {
    noStatus();
    return 0;
  }
  bool running = false;
  for (Element* e = first; e != nullptr; e = query->nextObj()) {
    Job* job = dynamic_cast<Job*>(e);
    if (job == nullptr) continue;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* step = job->firstStep(cursor); step != nullptr; step = job->nextStep(cursor)) {
      if (step->state() != STATE_RUNNING) continue;
      running = true;
      std::string id = step->id().c_str();
      dprintfx(0x83, 14, 439, "=============== Job Step %1$s ===============\n", id.c_str());
      StepMachineList::Link* at = nullptr;
      for (VdMachine* m = step->getFirstMachine(at); m != nullptr; m = step->getNextMachine(at)) {
        VdQueryZrmStat stats;
        char* one[] = {&id[0], nullptr};
        stats.setRequest(4, one, 0, 0);
        std::string host = m->name().c_str();
        int n = 0, rc = 0;
        auto* stat = dynamic_cast<ZrmStat*>(stats.getObjs(0, host.c_str(), &n, &rc));
        // Figures need all three: an object, status 0 and answer 0. The later branches sort out
        // what is left, so their order matters.
        if (stat != nullptr && rc == 0 && stat->answer() == 0) {
          DisplayZrmStatInfo(host.c_str(), stat);
        } else if (stat == nullptr && rc == -6) {
          noStatus();
        } else if (stat != nullptr && stat->answer() == 3) {
          hostHeading(host.c_str());
          dprintfx(0x83, 14, 437, "\tConsumable Resources are not being enforced.\n");
        } else {
          // The loop goes on to the next machine after a failure and the function still returns 0;
          // only the exit status keeps the failure.
          machineDaemonFailed(host.c_str());
        }
        stats.freeObjs();
      }
    }
  }
  // Reached with jobs returned but no step in the running state. The flag is set before any daemon
  // is asked, so daemon failures do not bring this message.
  if (!running) noStatus();
  return 0;
}
