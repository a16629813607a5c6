// The breakdown of a slot's refill into hops, read from the road marks
// that every program logs at D_DEVELOPMENT (vdapi/log/road_mark.h): for
// each freed slot the time from the user's program's end to the next
// program's start on the machine, its parts hop by hop, the trigger of
// the central manager's cycle that started the new step, and the slots'
// occupancy. Measured, never asserted.
#ifndef BENCH_ROAD_MARKS_H
#define BENCH_ROAD_MARKS_H

#include <string>
#include <vector>

namespace vd_bench {

// One hop of a refill, with the median and 99th percentile in ms over
// the refills that saw both of its ends.
struct Hop {
  std::string name;
  double median = 0;
  double p99 = 0;
  long samples = 0;
};

struct Refills {
  long count = 0;              // refills paired (a step's end, the next start)
  std::vector<Hop> hops;       // in road order; the last one is the whole refill
  long by_final_report = 0;    // refills whose cycle a step's final report asked for
  long by_machine_report = 0;  // ... the machine daemon's report
  long by_other = 0;           // ... anything else (an arrival, the interval)
  Hop report_gap;              // final report at the central manager to its next machine report
  double occupancy = 0;        // mean slots held, from the first end to the last
};

// Reads every mark in the logs under `logDir` between the wall-clock
// times `from` and `to` (seconds) and pairs each step's end with the next
// step the central manager started after it.
Refills readRefills(const std::string& logDir, double from, double to);

// The breakdown as text, one hop a line ("" when no refill was paired).
std::string refillText(const Refills& r, const std::string& title);

}  // namespace vd_bench

#endif
