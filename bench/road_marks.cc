/*
 * Turns the "Road mark" lines of a directory of logs into timings of how a freed slot gets its
 * next program. The marks are grouped by step and hop, then each ended step is paired with a later
 * started one, and the two together give one chain of times. Differences between neighbouring
 * points of the chain become medians and 99th percentiles, next to a count of what triggered the
 * refilling cycles and a mean of slots held. The text form is made separately, from the finished
 * result alone.
 */
#include "bench/road_marks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vd_bench {
namespace {

// Every mark of one step: each hop's times in log order.
using StepMarks = std::map<std::string, std::vector<double>>;

// Filled file by file, so the two vectors are in time order only after readRefills sorts them.
struct Marks {
  std::map<std::string, StepMarks> steps;
  std::vector<std::pair<double, std::string>> cycles;  // time, trigger
  std::vector<double> machine_reports;                 // at the central manager
};

// Adds to m, so one Marks can gather many files. After the key a line must hold a hop, a step and
// a time; lines that don't parse, or whose time lies outside from..to (both ends included), are
// skipped.
void readFile(const std::string& path, double from, double to, Marks& m) {
  std::ifstream in(path);
  std::string line;
  const std::string key = "Road mark ";
  while (std::getline(in, line)) {
    size_t at = line.find(key);
    if (at == std::string::npos) continue;
    std::istringstream words(line.substr(at + key.size()));
    std::string hop, step;
    double t = 0;
    if (!(words >> hop >> step >> t) || t < from || t > to) continue;
    // For a cycle mark the second word is the trigger, not a step.
    if (hop == "cm-cycle") m.cycles.push_back({t, step});
    else if (hop == "cm-machine-report") m.machine_reports.push_back(t);
    else if (step != "-") m.steps[step][hop].push_back(t);
  }
}

// Gives -1 for a missing mark, which is why callers test for > 0 before using a time.
double first(const StepMarks& s, const char* hop) {
  auto it = s.find(hop);
  return it == s.end() || it->second.empty() ? -1 : it->second.front();
}

double last(const StepMarks& s, const char* hop) {
  auto it = s.find(hop);
  return it == s.end() || it->second.empty() ? -1 : it->second.back();
}

// Takes ms by value because it sorts it. With an even count the median is the upper middle value:
// 4 samples give index 2. For p99, 150 samples give 148.5, cut to index 148, the second largest.
Hop summary(const std::string& name, std::vector<double> ms) {
  Hop h;
  h.name = name;
  h.samples = static_cast<long>(ms.size());
  if (ms.empty()) return h;
  std::sort(ms.begin(), ms.end());
  h.median = ms[ms.size() / 2];
  h.p99 = ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.99))];
  return h;
}

// The hops of a refill: the ended step's marks first, then the started
// one's; "cycle" is the start of the cycle that made the JobStart.
struct Point {
  const char* label;
  const char* hop;
  bool of_started;
};
// The order matters: each row is timed against the one before it, and readRefills also picks rows
// by index (0, 4, kAsks and the last). A row added or moved means checking those.
const Point kPoints[] = {
    {"program ended", "program-ended", false},
    {"machine daemon has the final status", "startd-status", false},
    {"queue daemon has the final status", "schedd-final-status", false},
    {"queue daemon stored it, report queued", "schedd-final-report", false},
    {"central manager has the final report", "cm-final-report", false},
    {"its cycle starts", "cycle", true},
    {"JobStart made", "cm-jobstart", true},
    {"queue daemon has the JobStart", "schedd-jobstart", true},
    {"queue daemon stored the dispatch", "schedd-pending-stored", true},
    {"queue daemon's queue sends it", "schedd-jobstart-sending", true},
    {"machine daemon has the JobStart", "startd-jobstart", true},
    {"starter started or handed the step", "startd-starter-started", true},
    {"starter asks for its job", "starter-asks", true},
    {"starter has its job", "starter-has-job", true},
    {"program started", "program-started", true},
};
// Where "starter asks for its job" stands in kPoints.
constexpr size_t kAsks = 12;

}  // namespace

Refills readRefills(const std::string& logDir, double from, double to) {
  Marks m;
  std::error_code ec;
  // With ec, a directory that can't be opened yields no files instead of an exception.
  for (const auto& f : std::filesystem::recursive_directory_iterator(logDir, ec))
    if (f.is_regular_file()) readFile(f.path().string(), from, to, m);
  // Files come in no particular order, and the upper_bound searches below need sorted times.
  std::sort(m.cycles.begin(), m.cycles.end());
  std::sort(m.machine_reports.begin(), m.machine_reports.end());

  // Ends by the program's end; starts by the JobStart's making.
  std::vector<std::pair<double, const StepMarks*>> ends, starts;
  // The pointers kept here point into m.steps, which must not change from now on.
  for (const auto& [id, s] : m.steps) {
    if (double t = first(s, "program-ended"); t > 0) ends.push_back({t, &s});
    if (double t = first(s, "cm-jobstart"); t > 0 && first(s, "program-started") > 0) starts.push_back({t, &s});
  }
  std::sort(ends.begin(), ends.end());
  std::sort(starts.begin(), starts.end());

  Refills r;
  const size_t n = sizeof kPoints / sizeof kPoints[0];
  std::vector<std::vector<double>> parts(n);
  std::vector<double> gaps, handed;
  size_t next_end = 0;
  // Both lists are in time order, so one index pairs them and each end is used at most once. With
  // ends at 10 and 12 and starts at 9, 11 and 13, the start at 9 is skipped, 11 takes 10 and 13
  // takes 12.
  for (const auto& [made, started] : starts) {
    // A start refills the oldest freed slot whose program ended before
    // the JobStart was made; one with none is the first filling.
    if (next_end >= ends.size() || ends[next_end].first >= made) continue;
    const StepMarks& ended = *ends[next_end++].second;
    ++r.count;
    // Finds the latest cycle at or before the JobStart. The "\x7f" sorts after plain ASCII
    // triggers, so a cycle with exactly the same time still counts as before it.
    auto cycle = std::upper_bound(m.cycles.begin(), m.cycles.end(), std::make_pair(made, std::string("\x7f")));
    std::string trigger = cycle == m.cycles.begin() ? "" : std::prev(cycle)->second;
    double cycle_at = cycle == m.cycles.begin() ? -1 : std::prev(cycle)->first;
    if (trigger == "a-step-report") ++r.by_final_report;
    else if (trigger == "a-machine-reported") ++r.by_machine_report;
    else ++r.by_other;
    std::vector<double> at(n);
    for (size_t i = 0; i < n; ++i) {
      const StepMarks& s = kPoints[i].of_started ? *started : ended;
      // The machine daemon hears every status of a step: the last one is
      // the final status.
      at[i] = strcmp(kPoints[i].hop, "cycle") == 0 ? cycle_at
              : strcmp(kPoints[i].hop, "startd-status") == 0 ? last(s, kPoints[i].hop)
                                                              : first(s, kPoints[i].hop);
    }
    // A missing mark drops the intervals on both sides of it, so hops can have different sample
    // counts. The factor 1000 turns seconds into milliseconds.
    for (size_t i = 1; i < n; ++i)
      if (at[i] > 0 && at[i - 1] > 0) parts[i].push_back(1000 * (at[i] - at[i - 1]));
    // A prestarted starter never asks for its job: it is handed it.
    if (at[kAsks] <= 0 && at[kAsks - 1] > 0 && at[kAsks + 1] > 0)
      handed.push_back(1000 * (at[kAsks + 1] - at[kAsks - 1]));
    // The loop above starts at 1, which leaves parts[0] free for the whole refill.
    if (at[0] > 0 && at[n - 1] > 0) parts[0].push_back(1000 * (at[n - 1] - at[0]));
    double report = at[4];
    if (report > 0) {
      // Strictly later: a machine report at the same time as the final report is not its next one.
      auto mr = std::upper_bound(m.machine_reports.begin(), m.machine_reports.end(), report);
      if (mr != m.machine_reports.end()) gaps.push_back(1000 * (*mr - report));
    }
  }
  for (size_t i = 1; i < n; ++i)
    r.hops.push_back(summary(std::string(kPoints[i - 1].label) + " -> " + kPoints[i].label, parts[i]));
  if (!handed.empty()) r.hops.push_back(summary("starter handed the step -> starter has its job (prestarted)", handed));
  r.hops.push_back(summary("the whole refill: program ended -> next program started", parts[0]));
  r.report_gap = summary("final report at the central manager -> its next machine report", gaps);

  // Occupancy: a slot is held from the machine daemon's taking of the
  // JobStart to its having the final status.
  std::vector<std::pair<double, int>> edges;
  for (const auto& [id, s] : m.steps) {
    double a = first(s, "startd-jobstart"), b = last(s, "startd-status");
    if (a > 0 && b > a && first(s, "program-ended") > 0) {
      edges.push_back({a, 1});
      edges.push_back({b, -1});
    }
  }
  // Mean over time between the first and last program end; two different end times are needed, or
  // the division would be by zero. With a window of 10 to 20 and slots held 8 to 15 and 12 to 25,
  // the area is 2 + 6 + 5 = 13, so the mean is 1.3.
  if (!ends.empty() && ends.back().first > ends.front().first) {
    double lo = ends.front().first, hi = ends.back().first, area = 0, prev = lo;
    int held = 0;
    std::sort(edges.begin(), edges.end());
    for (const auto& [t, d] : edges) {
      // Clamping lets an edge before the window still change held without adding area.
      double c = std::min(std::max(t, lo), hi);
      area += held * (c - prev);
      prev = c;
      held += d;
    }
    area += held * (hi - prev);
    r.occupancy = area / (hi - lo);
  }
  return r;
}

// Returns an empty string when no refill was found.
std::string refillText(const Refills& r, const std::string& title) {
  if (r.count == 0) return "";
  std::ostringstream s;
  char line[256];
  s << title << ": " << r.count << " refills, mean slots held " << (std::round(r.occupancy * 100) / 100)
    << " of 8; the cycle that refilled a slot was asked for by the step's final report " << r.by_final_report
    << " times, by the machine's report " << r.by_machine_report << ", by something else " << r.by_other << "\n";
  auto row = [&](const Hop& h) {
    snprintf(line, sizeof line, "  %-92s median %8.2f ms, 99%% %8.2f ms (%ld)\n", h.name.c_str(), h.median, h.p99,
             h.samples);
    s << line;
  };
  for (const Hop& h : r.hops) row(h);
  row(r.report_gap);
  return s.str();
}

}  // namespace vd_bench
