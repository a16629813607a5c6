// The per-job display loop and the standard, extended (-x) and Sky Loom
// (-b) tables: headers once per pass, rows sorted so that running work
// comes first, and the summary of step counts.
#ifndef COMMANDS_VDQ_STANDARD_LISTING_H
#define COMMANDS_VDQ_STANDARD_LISTING_H

class Job;
class VdQueryJobs;
struct VDQ_STEP;

// The display loop of one pass, one job at a time, so that a listing can
// show each job as soon as it is read: show() counts and shows the steps
// of one job; finish() prints what waits for the whole answer (sorted
// rows, with their headers) and the summary; drop() forgets what waits,
// for an answer that broke off.
class StepDisplay {
 public:
  StepDisplay(const int* formats, int format_count, int display_type, int query_source);
  void show(Job* job);
  void finish();
  void drop();

 private:
  const int* formats_;
  int format_count_;
  int display_type_;
  int query_source_;
  bool sorted_;  // the standard or Sky Loom rows: printed sorted at the end
  bool header_due_ = false;
  int total_ = 0, waiting_ = 0, pending_ = 0, running_ = 0, held_ = 0, preempted_ = 0;
};

// Walks `count` jobs from `first` (the next ones from the query) and shows
// each step as `display_type` and `query_source` ask.
void DisplayJobInfo(VdQueryJobs* query, Job* first, int count, const int* formats, int format_count, int display_type,
                    int query_source);
// kind 1: the first header line, 2: the second, any other: the row of
// `step`. query_source 2 the extended layout, 0x80 the Sky Loom one.
void DisplayStepStandard(int kind, VDQ_STEP* step, int query_source);
// Sorts the collected rows, prints them and lets them go.
void DisplayQueryStatusLines();
// The sort order: larger key first, then larger priority.
bool Comp_QS_Lines(const struct VDQ_STATUS_LINE& a, const struct VDQ_STATUS_LINE& b);
// The sort key of a step state.
int StateSortKey(int state);
// The Running On text: the first machine with its domain cut (`cutDomain`)
// when the step is active, "(alloc)" when it is idle, else empty.
const char* RunningOnText(const VDQ_STEP* step, bool cutDomain);

// The summary line of step counts ("in queue" or "in query").
void PrintStepSummary(int total, int waiting, int pending, int running, int held, int preempted);

#endif
