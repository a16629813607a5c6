// A deterministic job history for the accounting tests and the summary
// benchmark: job k of a shape is fully determined by k (its user, class,
// group, account, dates, steps, machines and usages), so a report over it
// can be golden and a benchmark can check the report's totals against the
// generator's own sums.
#ifndef TESTS_SUPPORT_HISTORY_GENERATOR_H
#define TESTS_SUPPORT_HISTORY_GENERATOR_H

#include <string>

namespace vd_test {

struct HistoryShape {
  int jobs = 300;
  int users = 50;
  int classes = 5;
  int groups = 5;
  int accounts = 10;
  int machines = 16;
  int days = 400;              // queue dates spread over this many days
  int first = 1767225600;      // the earliest queue date (01/01/2026 00:00 UTC)
};

// What the generated records add up to.
struct HistoryTotals {
  int jobs = 0;
  int steps = 0;
  int ranSteps = 0;               // the steps that ran (all but the never-run)
  long long cpuMicroseconds = 0;  // the steps' user + system CPU
};

// The user name of job k ("user07") and the other keys, as written.
std::string generatedUser(const HistoryShape& shape, int k);
std::string generatedClass(const HistoryShape& shape, int k);

// Appends shape.jobs records, jobs 1 .. shape.jobs, to `path` through
// JobHistoryFile::append (each append is synced). Every fifth job's first
// step ran on three machines; every fourth job's steps carry a capture
// event "ev1" on each machine; every eleventh job's last step never ran.
// The machines are "m01.vandrel.test" ...; they need not resolve. The test
// fails (gtest) when the file cannot be written.
HistoryTotals writeGeneratedHistory(const std::string& path, const HistoryShape& shape);

}  // namespace vd_test

#endif
