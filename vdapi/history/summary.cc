#include "vdapi/history/summary.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "vdapi/config/configuration.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

namespace {

struct Section {
  int bit;
  const char* title;
};
const Section kSections[vd::kSectionCount] = {
    {1, "User"},       {2, "Group"},     {4, "Class"},  {8, "Account"},    {16, "UnixGroup"},  {32, "Day"},
    {64, "Week"},      {128, "Month"},   {256, "JobID"}, {512, "JobName"}, {1024, "Allocated"},
};

struct Accumulator {
  std::map<int, std::map<std::string, vd::SummaryEntry>> tables;  // by section bit, then key
  std::map<int, vd::SummaryEntry> totals;
  int report_bits = vd::kReportResource;
  int width = 210;
  std::vector<vd::SummaryTable> view;
};

Accumulator& acc() {
  static Accumulator a;
  return a;
}

bool given(const char* filter) { return filter != nullptr && filter[0] != '\0'; }

// The day, the week (by its Sunday) or the month of `when`, local time.
enum class Period { kDay, kWeek, kMonth };
std::string dateKey(int when, Period period) {
  time_t t = when;
  if (period == Period::kWeek) {
    struct tm day;
    localtime_r(&t, &day);
    t -= static_cast<time_t>(day.tm_wday) * 86400;  // back to its Sunday
  }
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  if (period == Period::kMonth) {
    strftime(buf, sizeof buf, "%m/%Y", &tm);
  } else {
    strftime(buf, sizeof buf, "%m/%d/%Y", &tm);
  }
  return buf;
}

// The machines a step ran on, by name.
std::vector<std::string> machinesOf(JobStep* s) {
  std::vector<std::string> out;
  for (VdMachine* m = s->machineList().queryFirstMachine(); m; m = s->machineList().queryNextMachine()) {
    out.emplace_back(m->name().c_str());
  }
  return out;
}

// The keys `step` of `job` adds to in section `bit`.
std::vector<std::string> keysOf(int bit, Job& job, JobStep* s) {
  Credential* c = job.credential();
  switch (bit) {
    case 1: return {c ? c->userName().c_str() : ""};
    case 2: return {s->stepVars().group().c_str()};
    case 4: return {s->stepVars().jobClass().c_str()};
    case 8: return {s->stepVars().account().c_str()};
    case 16: return {c ? c->groupName().c_str() : ""};
    case 32: return {dateKey(job.queueTime(), Period::kDay)};
    case 64: return {dateKey(job.queueTime(), Period::kWeek)};
    case 128: return {dateKey(job.queueTime(), Period::kMonth)};
    case 256: return {job.id().c_str()};
    case 512: return {job.name().c_str()};
    case 1024: return machinesOf(s);
  }
  return {};
}

void addStep(vd::SummaryEntry& e, JobStep* s, double cpu, int queued) {
  e.steps++;
  e.cpu += cpu;
  int start = s->startTime() > 0 ? s->startTime() : s->dispatchTime();
  if (start <= 0) return;
  double q = queued > 0 && start > queued ? start - queued : 0;
  double run = s->completionDate() > start ? s->completionDate() - start : 0;
  e.ran++;
  e.queue_sum += q;
  e.run_sum += run;
  e.cpu_ran_sum += cpu;
  auto minmax = [](double v, double& lo, double& hi) {
    if (lo < 0 || v < lo) lo = v;
    if (v > hi) hi = v;
  };
  minmax(q, e.queue_min, e.queue_max);
  minmax(run, e.run_min, e.run_max);
  minmax(cpu, e.cpu_min, e.cpu_max);
}

bool inRange(int when, int from, int to) { return (from == 0 || when >= from) && (to == 0 || when <= to); }

bool stepPasses(JobStep* s, const char* group, const char* jobClass, const char* allocated, const char* full) {
  if (given(group) && s->stepVars().group() != group) return false;
  if (given(jobClass) && s->stepVars().jobClass() != jobClass) return false;
  if (given(allocated)) {
    for (const std::string& m : machinesOf(s)) {
      if (m == allocated || (given(full) && m == full)) return true;
    }
    return false;
  }
  return true;
}

std::string hms(double seconds, bool numeric) {
  if (numeric) return string::format("%.0f", seconds).c_str();
  long long s = static_cast<long long>(seconds + 0.5);
  return string::format("%lld+%02lld:%02lld:%02lld", s / 86400, (s / 3600) % 24, (s / 60) % 60, s % 60).c_str();
}

}  // namespace

namespace vd {

const std::vector<SummaryTable>& summaryTables() {
  Accumulator& a = acc();
  a.view.clear();
  for (const Section& sec : kSections) {
    auto t = a.tables.find(sec.bit);
    if (t == a.tables.end()) continue;
    SummaryTable table;
    table.section = sec.bit;
    table.title = sec.title;
    for (auto& row : t->second) table.rows.push_back(row.second);
    table.total = a.totals[sec.bit];
    a.view.push_back(table);
  }
  return a.view;
}

int summaryReportBits() { return acc().report_bits; }

void clearSummary() {
  Accumulator& a = acc();
  a.tables.clear();
  a.totals.clear();
  a.view.clear();
}

}  // namespace vd

int vdsummary(const char* file, SummaryJobFormatter format, int mode, const char* group, const char* unixgroup,
              const char* user, const char* jobClass, const char* allocated, const char* allocatedFull,
              const char* jobId, int reportBits, int sectionBits, const int dates[4], int width, int longFlag) {
  Accumulator& a = acc();
  a.report_bits = reportBits;
  a.width = width;
  string path = given(file) ? string(file) : param("HISTORY");
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "%s: no history file is named and HISTORY is not set.\n", dprintf_command());
    return -1;
  }
  HistoryReader reader;
  if (reader.open(path) != 0) {
    dprintfx(D_ALWAYS, "%s: %s.\n", dprintf_command(), reader.error().c_str());
    return -1;
  }
  static const int kOpen[4] = {0, 0, 0, 0};
  const int* d = dates ? dates : kOpen;
  for (const Section& sec : kSections) {
    if (sectionBits & sec.bit) a.tables[sec.bit];
  }
  int accepted = 0;
  Job* job = nullptr;
  int rc;
  while ((rc = reader.next(job)) == 1) {
    Credential* c = job->credential();
    bool pass = (!given(user) || (c && c->userName() == user)) && (!given(unixgroup) || (c && c->groupName() == unixgroup)) &&
                (!given(jobId) || job->id() == jobId) && inRange(job->queueTime(), d[0], d[1]) &&
                inRange(job->completionDate(), d[2], d[3]);
    std::vector<JobStep*> steps;
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); pass && s; s = job->nextStep(cursor)) {
      if (stepPasses(s, group, jobClass, allocated, allocatedFull)) steps.push_back(s);
    }
    if (pass && !steps.empty()) {
      ++accepted;
      if (longFlag && format) format(job, mode);
      for (const Section& sec : kSections) {
        if (!(sectionBits & sec.bit)) continue;
        std::set<std::string> touched;
        vd::SummaryEntry& total = a.totals[sec.bit];
        total.jobs++;
        for (JobStep* s : steps) {
          const rusage64& u = s->stepRusage().usage();
          double cpu = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
          addStep(total, s, cpu, job->queueTime());
          for (const std::string& key : keysOf(sec.bit, *job, s)) {
            vd::SummaryEntry& e = a.tables[sec.bit][key];
            e.key = string(key.c_str());
            if (touched.insert(key).second) e.jobs++;
            addStep(e, s, cpu, job->queueTime());
          }
        }
      }
    }
    vd::freeElement(job);
  }
  if (rc < 0) {
    dprintfx(D_ALWAYS, "%s: %s.\n", dprintf_command(), reader.error().c_str());
    return -1;
  }
  return accepted;
}

int display_lists() {
  const std::vector<vd::SummaryTable>& tables = vd::summaryTables();
  int bits = vd::summaryReportBits();
  bool numeric = (bits & vd::kReportNumeric) != 0;
  const unsigned long long out = D_ALWAYS | D_NOHEADER;
  for (const vd::SummaryTable& t : tables) {
    std::vector<const vd::SummaryEntry*> rows;
    for (const vd::SummaryEntry& e : t.rows) rows.push_back(&e);
    rows.push_back(&t.total);
    if (bits & vd::kReportResource) {
      dprintfx(out, "%12s %6s %6s %16s\n", t.title, "Jobs", "Steps", "Job Cpu");
      for (const vd::SummaryEntry* e : rows) {
        const char* key = e == &t.total ? "TOTAL" : e->key.c_str();
        dprintfx(out, "%12s %6d %6d %16s\n", key, e->jobs, e->steps, hms(e->cpu, numeric).c_str());
      }
      dprintfx(out, "\n");
    }
    struct Kind {
      int bit;
      const char* name;
    };
    const Kind kKinds[] = {{vd::kReportAvgThroughput, "Average"}, {vd::kReportMaxThroughput, "Maximum"},
                           {vd::kReportMinThroughput, "Minimum"}};
    for (const Kind& k : kKinds) {
      if (!(bits & k.bit)) continue;
      dprintfx(out, "%12s %6s %16s %16s %16s   (%s)\n", t.title, "Steps", "Queue Time", "Run Time", "Cpu Time",
               k.name);
      for (const vd::SummaryEntry* e : rows) {
        const char* key = e == &t.total ? "TOTAL" : e->key.c_str();
        double q = 0, r = 0, c = 0;
        if (e->ran > 0) {
          if (k.bit == vd::kReportAvgThroughput) {
            q = e->queue_sum / e->ran, r = e->run_sum / e->ran, c = e->cpu_ran_sum / e->ran;
          } else if (k.bit == vd::kReportMaxThroughput) {
            q = e->queue_max, r = e->run_max, c = e->cpu_max;
          } else {
            q = e->queue_min, r = e->run_min, c = e->cpu_min;
          }
        }
        dprintfx(out, "%12s %6d %16s %16s %16s\n", key, e->ran, hms(q, numeric).c_str(), hms(r, numeric).c_str(),
                 hms(c, numeric).c_str());
      }
      dprintfx(out, "\n");
    }
  }
  return static_cast<int>(tables.size());
}
