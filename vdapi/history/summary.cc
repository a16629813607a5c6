/*
 * Adds up the jobs of history files by user, class, date, machine and other keys, and prints the
 * sums as tables. vdsummary() walks one file, filters its jobs and steps, and adds the accepted
 * ones to a process-wide Accumulator, so calls for several files build one result. summaryTables()
 * copies that state into printable tables, which display_lists() writes out in the form the latest
 * vdsummary() call asked for. clearSummary() must come between two runs that are to be counted
 * apart. The shared state has no lock, so these functions belong on one thread at a time.
 */
#include "vdapi/history/summary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vdapi/base/formats.h"
#include "vdapi/config/configuration.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/resolver.h"

namespace {

struct Section {
  int bit;
  const char* title;
};
// The array's order is the order in which the tables are built and printed. Each bit is both the
// flag tested in sectionBits and the key of the section's table, and sharesOf() switches on the
// same numbers.
const Section kSections[vd::kSectionCount] = {
    {1, "User"},       {2, "Group"},     {4, "Class"},  {8, "Account"},    {16, "UnixGroup"},  {32, "Day"},
    {64, "Week"},      {128, "Month"},   {256, "JobID"}, {512, "JobName"}, {1024, "Allocated"},
};

// One section's rows by their sort key (which orders dates as dates and
// job ids by host, then number), each holding its printed key.
using Rows = std::map<std::string, vd::SummaryEntry>;

struct Accumulator {
  std::map<int, Rows> tables;  // by section bit
  std::map<int, vd::SummaryEntry> totals;
  int report_bits = vd::kReportResource;
  std::unordered_set<std::string> seen;  // job id and queue time of each job counted
  int duplicates = 0;
  // Whether a recorded host name is the one a filter names, asked once
  // per name (nameCompare may ask the resolver).
  std::unordered_map<std::string, bool> job_hosts, machines;
  // The filter that the remembered answers in job_hosts or machines belong to; sameHost() drops
  // the answers when it changes.
  std::string job_filter, machine_filter;
  std::vector<vd::SummaryTable> view;
};

// Built at first use and kept until the process ends, which is what lets sums and seen jobs carry
// over from one vdsummary() call to the next.
Accumulator& acc() {
  static Accumulator a;
  return a;
}

// A null and an empty filter both mean that no filter is set.
bool given(const char* filter) { return filter != nullptr && filter[0] != '\0'; }

// The printed key and the sort key of a date section: the day, the week
// (its Sunday, found from the calendar fields, so a change of daylight
// saving time never moves it) or the month of `when`, local time.
enum class Period { kDay, kWeek, kMonth };
// The sort key puts the year first, because the printed form starts with the month and would place
// month 02 of a later year before month 12 of an earlier one.
std::pair<std::string, std::string> dateKey(int when, Period period) {
  time_t t = when;
  struct tm tm;
  localtime_r(&t, &tm);
  if (period == Period::kWeek) {
    // For a Wednesday the 3rd, tm_mday 3 less tm_wday 3 is 0, which mktime turns into the last day
    // of the month before. Noon keeps the date clear of clock changes around midnight, and
    // tm_isdst -1 lets mktime work out daylight saving time for the new day.
    tm.tm_mday -= tm.tm_wday;
    tm.tm_hour = 12;
    tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    mktime(&tm);  // brings the fields back into range
  }
  char shown[32], order[32];
  if (period == Period::kMonth) {
    snprintf(shown, sizeof shown, "%02d/%04d", tm.tm_mon + 1, tm.tm_year + 1900);
    snprintf(order, sizeof order, "%04d%02d", tm.tm_year + 1900, tm.tm_mon + 1);
  } else {
    snprintf(shown, sizeof shown, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
    snprintf(order, sizeof order, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  }
  return {shown, order};
}

// User and system time together: 1.6 s and 2.7 s give 3 whole seconds plus 1,300,000 microseconds,
// so 4.3.
double seconds(const rusage64& u) {
  return static_cast<double>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What one step adds to one key: the printed key, its sort key and the CPU.
struct Share {
  std::string key, order;
  double cpu;
};

// Each machine of `s` with its own step usage from its Status's dispatch
// usage; a step whose machines report none counts its total once, under
// its first machine.
std::vector<Share> machineShares(JobStep* s, double total) {
  std::vector<Share> out;
  bool reported = false;
  StepMachineList::Link* c = nullptr;
  while (StepMachineList::AttributedAssociation* a = s->machineList().list().next(c)) {
    DispatchUsage* u = a->attribute ? a->attribute->dispatchUsage() : nullptr;
    if (u) reported = true;
    std::string name = a->object->name().c_str();
    out.push_back({name, name, u ? seconds(u->stepUsage().usage()) : 0});
  }
  // With a total of 40 and no reports from A and B, A gets 40 and B gets 0. Once one machine
  // reports, the others stay at 0 and the total is not used. A step without machines gives no
  // share, so it shows in the TOTAL row of this section alone.
  if (!reported && !out.empty()) out[0].cpu = total;
  return out;
}

// Gives one share carrying the step's full CPU, except for section 1024, where a step can have
// several. A job without a credential goes under the empty user or group key rather than being
// left out.
std::vector<Share> sharesOf(int bit, Job& job, JobStep* s, double cpu) {
  Credential* c = job.credential();
  auto plain = [cpu](const char* key) { return std::vector<Share>{{key, key, cpu}}; };
  auto dated = [&](Period p) {
    std::pair<std::string, std::string> k = dateKey(job.queueTime(), p);
    return std::vector<Share>{{k.first, k.second, cpu}};
  };
  switch (bit) {
    case 1: return plain(c ? c->userName().c_str() : "");
    case 2: return plain(s->stepVars().group().c_str());
    case 4: return plain(s->stepVars().jobClass().c_str());
    case 8: return plain(s->stepVars().account().c_str());
    case 16: return plain(c ? c->groupName().c_str() : "");
    case 32: return dated(Period::kDay);
    case 64: return dated(Period::kWeek);
    case 128: return dated(Period::kMonth);
    case 256: {
      char number[16];
      // Zero padding makes text order match number order, so 0000000009 comes before 0000000010.
      // The \x01 sorts below printable characters, which keeps the jobs of host "ab" together
      // ahead of those of "abc".
      snprintf(number, sizeof number, "%010d", job.number());
      return {{job.id().c_str(), std::string(job.scheddHost().c_str()) + '\x01' + number, cpu}};
    }
    case 512: return plain(job.name().c_str());
    case 1024: return machineShares(s, cpu);
  }
  return {};
}

// Adds one step to a row or a total. A step with neither a start nor a dispatch time counts in
// steps and cpu but not in ran, and so stays out of the averages and extremes. Queued at 100,
// started at 160 and completed at 400, a step adds 60 to queue_sum and 240 to run_sum. A start
// before the queue time, or a missing completion, adds 0 instead of a negative time.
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
  // Kept apart from cpu, which also holds steps that did not start, so that the average divides
  // the CPU of the steps in ran by ran.
  e.cpu_ran_sum += cpu;
  auto minmax = [](double v, double& lo, double& hi) {
    // A negative minimum counts as not set yet, so the first value replaces it. The times passed
    // in do not go below 0, so a real minimum is not mistaken for it.
    if (lo < 0 || v < lo) lo = v;
    if (v > hi) hi = v;
  };
  minmax(q, e.queue_min, e.queue_max);
  minmax(run, e.run_min, e.run_max);
  minmax(cpu, e.cpu_min, e.cpu_max);
}

// Both ends are included and a bound of 0 is open: from 100 and to 0 accept 100 and anything
// later. A time of 0 fails a positive lower bound.
bool inRange(int when, int from, int to) { return (from == 0 || when >= from) && (to == 0 || when <= to); }

// Whether `host` names the same machine as the filter `wanted` (short or
// full), remembered per host for the run.
bool sameHost(std::unordered_map<std::string, bool>& known, std::string& filter, const char* wanted,
              const char* host) {
  // The answers hold for one filter text. They outlive a single vdsummary() call, so a second file
  // with the same filter reuses them.
  if (filter != wanted) {
    filter = wanted;
    known.clear();
  }
  auto it = known.find(host);
  if (it != known.end()) return it->second;
  bool same = strcmp(host, wanted) == 0 || vd::nameCompare(host, wanted) == 0;
  known.emplace(host, same);
  return same;
}

// -j: "host.jobid", the host short or full, the number exact.
bool jobMatches(Accumulator& a, Job& job, const char* wanted) {
  if (job.id() == wanted) return true;
  // The last dot is taken because the host may hold dots itself: "a.b.12" is host "a.b" and number
  // 12. A missing host or number matches nothing.
  const char* dot = strrchr(wanted, '.');
  if (dot == nullptr || dot == wanted || dot[1] == '\0') return false;
  char* end = nullptr;
  long number = strtol(dot + 1, &end, 10);
  // Text after the digits is refused, and the number is compared before the host, so a job with
  // another number costs no name lookup.
  if (*end != '\0' || number != job.number()) return false;
  std::string host(wanted, static_cast<size_t>(dot - wanted));
  return sameHost(a.job_hosts, a.job_filter, host.c_str(), job.scheddHost().c_str());
}

bool stepPasses(Accumulator& a, JobStep* s, const char* group, const char* jobClass, const char* allocated,
                const char* full) {
  if (given(group) && s->stepVars().group() != group) return false;
  if (given(jobClass) && s->stepVars().jobClass() != jobClass) return false;
  if (given(allocated)) {
    // One matching machine is enough. The full name is tried first as an exact text match, which
    // avoids the lookup in sameHost(); without the allocated filter it is not used at all.
    for (VdMachine* m = s->machineList().queryFirstMachine(); m; m = s->machineList().queryNextMachine()) {
      if (given(full) && m->name() == full) return true;
      if (sameHost(a.machines, a.machine_filter, allocated, m->name().c_str())) return true;
    }
    return false;
  }
  return true;
}

// A duration as the tables print it: days+HH:MM:SS, or whole seconds.
std::string duration(double seconds, bool numeric) {
  // Rounds to the nearest second: 59.4 gives 59 and 59.5 gives 60.
  long long s = static_cast<long long>(seconds + 0.5);
  if (numeric) return std::to_string(s);
  return AbbreviatedTimeFormat(s).c_str();
}

}  // namespace

namespace vd {

// Rebuilds the view at each call and returns a reference to it, so the next call or clearSummary()
// replaces what an earlier caller still holds. Rows come out in the order of their sort keys, and
// a section that was asked for but met no job still yields a table with its total.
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
    table.total.key = "TOTAL";
    a.view.push_back(table);
  }
  return a.view;
}

int summaryReportBits() { return acc().report_bits; }

int summaryDuplicates() { return acc().duplicates; }

// Forgets the counted jobs along with the sums, so the same file can be counted again afterwards.
// The report bits and the remembered host answers stay.
void clearSummary() {
  Accumulator& a = acc();
  a.tables.clear();
  a.totals.clear();
  a.view.clear();
  a.seen.clear();
  a.duplicates = 0;
}

}  // namespace vd

// Returns the number of jobs this call accepted, duplicates not included, or -1. When the file
// fails part way, the jobs taken before that point remain in the tables although the result is -1.
int vdsummary(const char* file, SummaryJobFormatter format, int mode, const char* group, const char* unixgroup,
              const char* user, const char* jobClass, const char* allocated, const char* allocatedFull,
              const char* jobId, int reportBits, int sectionBits, const int dates[4], int width, int longFlag) {
  (void)width;
  Accumulator& a = acc();
  // "numeric" alone is no report of its own: it changes how the resource
  // report prints.
  if ((reportBits & ~vd::kReportNumeric) == 0) reportBits |= vd::kReportResource;
  // Replaced by each call, so after several files the last call decides how the whole result is
  // printed.
  a.report_bits = reportBits;
  string path = given(file) ? string(file) : param("HISTORY");
  if (path.length() == 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: no history file is named and HISTORY is not set.\n", dprintf_command());
    return -1;
  }
  HistoryReader reader;
  if (reader.open(path) != 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s.\n", dprintf_command(), reader.error().c_str());
    return -1;
  }
  static const int kOpen[4] = {0, 0, 0, 0};
  // The first pair bounds the queue time and the second the completion time; a null array leaves
  // both open.
  const int* d = dates ? dates : kOpen;
  for (const Section& sec : kSections) {
    // The bare index creates an empty table, so a requested section is printed even if no job
    // passes.
    if (sectionBits & sec.bit) a.tables[sec.bit];
  }
  int accepted = 0;
  std::vector<JobStep*> steps;
  // Runs once per record on the calling thread, so the accumulator needs no lock while the jobs
  // are decoded on others. It owns the job and frees it on the single way out, whether or not the
  // job was accepted.
  auto take = [&](Job* job) {
    Credential* c = job->credential();
    // A user or unixgroup filter rejects a job that has no credential.
    bool pass = (!given(user) || (c && c->userName() == user)) &&
                (!given(unixgroup) || (c && c->groupName() == unixgroup)) &&
                (!given(jobId) || jobMatches(a, *job, jobId)) && inRange(job->queueTime(), d[0], d[1]) &&
                inRange(job->completionDate(), d[2], d[3]);
    steps.clear();
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job->firstStep(cursor); pass && s; s = job->nextStep(cursor)) {
      if (stepPasses(a, s, group, jobClass, allocated, allocatedFull)) steps.push_back(s);
    }
    // A transfer whose acknowledgement was lost is sent again: two global
    // files may hold the same records.
    if (pass && !steps.empty() && !a.seen.insert(std::string(job->id().c_str()) + '\t' + std::to_string(job->queueTime())).second) {
      ++a.duplicates;
      steps.clear();
    }
    if (pass && !steps.empty()) {
      ++accepted;
      if (longFlag && format) format(job, mode);
      for (const Section& sec : kSections) {
        if (!(sectionBits & sec.bit)) continue;
        Rows& rows = a.tables[sec.bit];
        // Makes a job count once per row: two steps of one class add 2 to steps but 1 to jobs.
        std::set<std::string> touched;
        vd::SummaryEntry& total = a.totals[sec.bit];
        total.jobs++;
        for (JobStep* s : steps) {
          double cpu = seconds(s->stepRusage().usage());
          // The total takes the step once with its full CPU, while the rows take its shares. A
          // step on three machines therefore adds 1 to the steps of three Allocated rows and 1 to
          // TOTAL, so the rows can add up to more than the total.
          addStep(total, s, cpu, job->queueTime());
          for (const Share& share : sharesOf(sec.bit, *job, s, cpu)) {
            vd::SummaryEntry& e = rows[share.order];
            if (touched.insert(share.order).second) {
              // The printed key is stored when the row gets its first job, as the map itself holds
              // just the sort key.
              if (e.jobs == 0) e.key = string(share.key.c_str());
              e.jobs++;
            }
            addStep(e, s, share.cpu, job->queueTime());
          }
        }
      }
    }
    vd::freeElement(job);
  };
  if (reader.walk(take) < 0) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s.\n", dprintf_command(), reader.error().c_str());
    return -1;
  }
  return accepted;
}

// Prints the resource table and the chosen throughput tables for each section, and returns how
// many tables were printed: two sections with resource and average reports give 4.
int display_lists() {
  const std::vector<vd::SummaryTable>& tables = vd::summaryTables();
  int bits = vd::summaryReportBits();
  bool numeric = (bits & vd::kReportNumeric) != 0;
  const unsigned long long out = D_ALWAYS | D_NOHEADER;
  struct Kind {
    int bit;
    const char* prefix;
  };
  const Kind kKinds[] = {{vd::kReportAvgThroughput, "Avg"}, {vd::kReportMaxThroughput, "Max"},
                         {vd::kReportMinThroughput, "Min"}};
  int printed = 0;
  for (const vd::SummaryTable& t : tables) {
    std::vector<const vd::SummaryEntry*> rows;
    for (const vd::SummaryEntry& e : t.rows) rows.push_back(&e);
    // The total goes last, so it is printed as the bottom row and takes part in the column width.
    rows.push_back(&t.total);
    // Keys are never cut: the column is as wide as the longest.
    int w = std::max<int>(12, static_cast<int>(strlen(t.title)));
    for (const vd::SummaryEntry* e : rows) w = std::max(w, e->key.length());
    if (bits & vd::kReportResource) {
      dprintfx(out, "%-*s %8s %8s %16s\n", w, t.title, "Jobs", "Steps", "Job Cpu");
      for (const vd::SummaryEntry* e : rows) {
        dprintfx(out, "%-*s %8d %8d %16s\n", w, e->key.c_str(), e->jobs, e->steps, duration(e->cpu, numeric).c_str());
      }
      dprintfx(out, "\n");
      ++printed;
    }
    for (const Kind& k : kKinds) {
      if (!(bits & k.bit)) continue;
      std::string queue = std::string(k.prefix) + " Queue Time", run = std::string(k.prefix) + " Run Time",
                  cpu = std::string(k.prefix) + " Cpu Time";
      dprintfx(out, "%-*s %8s %16s %16s %16s\n", w, t.title, "Steps", queue.c_str(), run.c_str(), cpu.c_str());
      for (const vd::SummaryEntry* e : rows) {
        std::string q = "-", r = "-", c = "-";
        // A row where no step started shows "-", which also keeps the averages from dividing by 0.
        // Otherwise 3 started steps with a queue_sum of 90 show an average of 30 seconds. The
        // Steps column here prints ran, so it can be lower than in the resource table.
        if (e->ran > 0) {
          if (k.bit == vd::kReportAvgThroughput) {
            q = duration(e->queue_sum / e->ran, numeric), r = duration(e->run_sum / e->ran, numeric),
            c = duration(e->cpu_ran_sum / e->ran, numeric);
          } else if (k.bit == vd::kReportMaxThroughput) {
            q = duration(e->queue_max, numeric), r = duration(e->run_max, numeric), c = duration(e->cpu_max, numeric);
          } else {
            q = duration(e->queue_min, numeric), r = duration(e->run_min, numeric), c = duration(e->cpu_min, numeric);
          }
        }
        dprintfx(out, "%-*s %8d %16s %16s %16s\n", w, e->key.c_str(), e->ran, q.c_str(), r.c_str(), c.c_str());
      }
      dprintfx(out, "\n");
      ++printed;
    }
  }
  // Covers the calls since the last clearSummary(), and the line is left out when the count is 0.
  if (int dropped = vd::summaryDuplicates()) {
    dprintfx(out, "%s: %d job records met more than once were counted once.\n", dprintf_command(), dropped);
  }
  return printed;
}
