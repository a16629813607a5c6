// The accounting summary's library side: vdsummary reads one job history
// file (a daemon's or a merged global file) and adds the jobs that pass
// the filters to one table per data section; display_lists prints the
// tables. The tables live until clearSummary. The tables are the calling
// thread's (the command's); only the decoding of the records runs on
// helper threads (HistoryReader::walk). Layout: docs/history.md.
#ifndef VDAPI_HISTORY_SUMMARY_H
#define VDAPI_HISTORY_SUMMARY_H

#include <vector>

#include "vdapi/base/vd_string.h"

class Job;

namespace vd {

// Report bits (-r): numeric 1, resource 2, avgthroughput 4, maxthroughput
// 8, minthroughput 16. Section bits (-d): user 1, group 2, class 4,
// account 8, unixgroup 16, day 32, week 64, month 128, jobid 256, jobname
// 512, allocated 1024.
constexpr int kReportNumeric = 1;
constexpr int kReportResource = 2;
constexpr int kReportAvgThroughput = 4;
constexpr int kReportMaxThroughput = 8;
constexpr int kReportMinThroughput = 16;
constexpr int kSectionCount = 11;
constexpr int kSectionAllocated = 1024;

// One key of a section (one user, one class, one day ...). Times in
// seconds; the throughput figures count only steps that ran.
struct SummaryEntry {
  string key;
  int jobs = 0;
  int steps = 0;
  double cpu = 0;  // user + system time of every step counted
  int ran = 0;
  double queue_sum = 0, run_sum = 0, cpu_ran_sum = 0;
  double queue_min = -1, queue_max = 0, run_min = -1, run_max = 0, cpu_min = -1, cpu_max = 0;
};

struct SummaryTable {
  int section = 0;      // its bit
  const char* title;    // "User", "Class" ...
  std::vector<SummaryEntry> rows;  // in the key's own order (docs/history.md)
  SummaryEntry total;
};

// The tables accumulated since the last clearSummary, in section order
// (only the sections asked for), and the report bits last asked for.
const std::vector<SummaryTable>& summaryTables();
int summaryReportBits();
// Job records met again since the last clearSummary (the same job id with
// the same queue time, in any file read): counted once, these dropped.
int summaryDuplicates();
void clearSummary();

}  // namespace vd

// Prints one job for the long form; `mode` is 2, or 3 with -x. Returns 0.
// Called on the thread that called vdsummary, in file order.
typedef int (*SummaryJobFormatter)(Job* job, int mode);

// Reads the job history file `file` ("" or null: the HISTORY key's file)
// and accumulates each job that passes every filter given (null or "" =
// any): Vandrel group, Unix group, user, class, allocated host (short or
// full name), job id ("host.jobid", the host short or full), and the date
// ranges (`dates`: queue date from, to; completion date from, to; 0 is
// open). A job already met in this run is dropped (summaryDuplicates).
// With `longFlag` the formatter, when given, is called for every job
// accepted. Report bits that name no report kind (numeric alone) get the
// resource report. `width` is kept for the callers; keys are never cut.
// Returns the number of jobs accepted; -1 when the file cannot be read or
// is not a job history file (logged with D_ALWAYS; the jobs before the
// fault stay accumulated). A torn last record is logged and ends the file.
int vdsummary(const char* file, SummaryJobFormatter format, int mode, const char* group, const char* unixgroup,
              const char* user, const char* jobClass, const char* allocated, const char* allocatedFull,
              const char* jobId, int reportBits, int sectionBits, const int dates[4], int width, int longFlag);

// Prints the accumulated tables on the default printer (D_ALWAYS,
// D_NOHEADER): per section, the resource table and each throughput table
// asked for, then, when records were met twice, one line saying how many
// were dropped. Returns the number of tables printed.
int display_lists();

#endif
