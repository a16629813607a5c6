// vdsummary's long form (-l, with -x the extended one): one block per job
// in file order, printed on the default printer. Layout: docs/history.md.
#ifndef COMMANDS_VDSUMMARY_SUMMARY_JOB_FORMATTER_H
#define COMMANDS_VDSUMMARY_SUMMARY_JOB_FORMATTER_H

class Job;

namespace summary_listing {

// The SummaryJobFormatter vdsummary hands the library: prints `job`'s
// block, with mode 3 each step's and starter's fourteen usage counters and
// each machine's dispatch usage and events. Returns 0. The calling
// (command) thread only; `job` stays the caller's.
int formatJob(Job* job, int mode);

}  // namespace summary_listing

#endif
