// vdq -s: why the asked job steps do not start. Two layers: the gathering
// (analysis_inputs.cc) asks the central manager and the queue daemons for
// what the scheduler saw and fills one AnalysisInputs; the analysis runs
// over that object alone, re-checking the scheduling rules step by step,
// and prints each step's long listing and the report of the first rule it
// fails (or that the cluster has the resources to run it) through the
// default printer. Tests feed the second layer with library objects.
// Single-threaded.
#ifndef COMMANDS_ANALYSIS_ANALYSIS_H
#define COMMANDS_ANALYSIS_ANALYSIS_H

#include <climits>
#include <memory>
#include <string>
#include <vector>

class Job;
class Printer;
class Reservation;
class VdMachine;
class VdQuery;

// What the analysis reads, every object owned by someone else (the
// gathering's queries, or a test) and kept until the analysis returns.
struct AnalysisInputs {
  // The asked jobs, whole, in the central manager's order, each step with
  // its schedule result when the central manager gave one.
  std::vector<Job*> asked_jobs;
  // The queue daemons that own active steps: each with the ids of its
  // active steps, in the order first seen, and the jobs it answered.
  struct ScheddActive {
    std::string host;
    std::vector<std::string> step_ids;
    std::vector<Job*> jobs;
  };
  std::vector<ScheddActive> active;
  // The machines the central manager knows, in its answer's order.
  std::vector<VdMachine*> machines;
  // The cluster's SYSPRIO_THRESHOLD_TO_IGNORE_STEP (INT_MIN: none) and
  // SCHEDULE_BY_RESOURCES names.
  int sysprio_threshold = INT_MIN;
  std::vector<std::string> schedule_by;
  // The cluster's floating resources as the central manager counts them
  // (the analysis keeps those of the schedule-by list).
  struct Floating {
    std::string name;
    long long total = 0;
    long long available = 0;
  };
  std::vector<Floating> floating;
  // The cluster's reservations in the central manager's order (the
  // analysis copies them), and RESERVATION_CAN_BE_EXCEEDED.
  std::vector<Reservation*> reservations;
  bool reservation_can_be_exceeded = false;
};

// What the analysis is told besides its inputs.
struct AnalysisSettings {
  // The local cluster's scheduler type (VdCluster::schedulerType: 0 GANG,
  // 1 BACKFILL, 2 API, 3 VD_DEFAULT).
  int scheduler_type = 3;
  // The -h host list; empty without -h.
  std::vector<std::string> host_list;
  // The printer the library's own messages go to while expressions are
  // evaluated, and the one made the default again after; both null: the
  // default printer is left alone.
  Printer* quiet = nullptr;
  Printer* out = nullptr;
};

// Analyses every asked step of `in`. Ends the program with status 1 when
// no machine of a host list is known (3861-426, 3861-281).
void analyseSteps(const AnalysisInputs& in, const AnalysisSettings& settings);

// The gathering's queries: they own every object of the inputs.
class AnalysisFetch {
 public:
  AnalysisFetch();
  ~AnalysisFetch();
  AnalysisFetch(const AnalysisFetch&) = delete;
  AnalysisFetch& operator=(const AnalysisFetch&) = delete;
  std::vector<std::unique_ptr<VdQuery>> queries;
};

// Where the gathering asks: the central manager in use ("" lets the
// library choose), and the printers around each queue daemon's fetch.
struct AnalysisPeers {
  std::string central_manager;
  Printer* quiet = nullptr;
  Printer* out = nullptr;
};

// Fetches the inputs for the asked jobs and steps (null-terminated lists,
// either may be null): the active steps and their queue daemons, their
// task instances from those daemons, the cluster's settings, the machines
// and the asked steps with their schedule results. A failed fetch prints
// its message and ends the program (3861-301, 3861-177: status 1; nothing
// asked held: 14 #3, status 0).
void gatherInputs(char** job_ids, int job_count, char** step_ids, int step_count, const AnalysisPeers& peers,
                  AnalysisInputs& in, AnalysisFetch& fetch);

// The whole analysis of vdq -s: gathers, then analyses under the local
// cluster's scheduler type and the host list of -h (null, 0 without).
void Process_VDQDS_Query(char** job_ids, int job_count, char** step_ids, int step_count, const AnalysisPeers& peers,
                         char** host_list, int host_count);

#endif
