// The per-job display loop and the standard, extended (-x) and Sky Loom
// (-b) tables: headers once per pass, rows sorted so that running work
// comes first, and the summary of step counts.
#ifndef COMMANDS_VDQ_STANDARD_LISTING_H
#define COMMANDS_VDQ_STANDARD_LISTING_H

class Job;
class VdQueryJobs;
struct VDQ_STEP;

// Walks `count` jobs from `first` (the next ones from the query) and shows
// each step as `display_type` and `query_source` ask.
void DisplayJobInfo(VdQueryJobs* query, Job* first, int count, const int* formats, int format_count, int display_type,
                    int query_source);
// kind 1: the first header line, 2: the second, any other: the row of
// `step`. query_source 2 the extended layout, 0x80 the Sky Loom one.
void DisplayStepStandard(int kind, VDQ_STEP* step, int query_source);
// Sorts the collected rows and prints them.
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
