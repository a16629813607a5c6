// vdq's program-wide state: what the option loop decided and what the
// display loop adds to while the passes run. One thread.
#ifndef COMMANDS_VDQ_VDQ_STATE_H
#define COMMANDS_VDQ_VDQ_STATE_H

#include <nl_types.h>

#include <string>
#include <vector>

// display_type bits.
constexpr int kDisplayLong = 0x1;
constexpr int kDisplayStandard = 0x2;
constexpr int kDisplayCustom = 0x4;
constexpr int kDisplayRaw = 0x8;
constexpr int kDisplayCommandFile = 0x40;

// query_source bits.
constexpr int kSourceCentralManager = 0x1;
constexpr int kSourceQueueDaemons = 0x2;
constexpr int kSourceAnalysis = 0x4;
constexpr int kSourceWorkload = 0x40;
constexpr int kSourceSkyLoom = 0x80;

// One collected row of the standard or Sky Loom table.
struct VDQ_STATUS_LINE {
  int sort_key;
  int priority;  // the step's q_sysprio
  std::string line;
};

// The catalogue the listings look their own texts up in, and whether the
// queue daemons were asked (-x): defined with the long listing in
// vd_vdq_records (listing_state.cc), the rest in vdq_main.cc.
extern nl_catd catd;
extern int schedd_query;
extern int first_trip;
extern int query_all_jobs;
extern int TotalJobSteps_vdqx, WaitingJobSteps_vdqx, PendingJobSteps_vdqx, RunningJobSteps_vdqx,
    HeldJobSteps_vdqx, PreemptedJobSteps_vdqx;
extern std::vector<VDQ_STATUS_LINE> query_status_lines;

#endif
