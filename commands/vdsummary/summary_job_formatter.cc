/*
 * Prints one job as a block of indented, labelled lines through dprintfx, keeping nothing between
 * calls. formatJob writes the job's own lines and passes each step in turn to step, which writes
 * two columns deeper and, from mode 3 up, goes on to counters for the raw usage figures and to
 * machineUsage for the step's machines. Small helpers turn times and usage into text; a time not
 * reached or an absent object shows as "-", so its label stays in the block.
 */
#include "commands/vdsummary/summary_job_formatter.h"

#include <string>

#include "vdapi/base/formats.h"
#include "vdapi/base/times.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/usage.h"
#include "vdapi/model/vd_machine.h"

namespace {

// Without D_NLS, unlike the command's own messages, so the format follows the flags directly, with
// no catalogue numbers between.
constexpr unsigned long long kOut = D_ALWAYS | D_NOHEADER;

// A point in time, "-" for one never reached.
std::string when(long t) {
  if (t <= 0) return "-";
  char buf[kNlsTimeSize];
  return NLS_Time_r(buf, t);
}

// A span between two points, "-" unless both were reached.
std::string span(long from, long to) {
  if (from <= 0 || to <= 0) return "-";
  return AbbreviatedTimeFormat(to - from).c_str();
}

std::string cpu(const rusage64& u) {
  char buf[64];
  // Microseconds are padded to six digits because they stand as a decimal fraction: 5 s and 42 us
  // print as 5.000042, where an unpadded 42 would read as 5.42.
  snprintf(buf, sizeof buf, "%d.%06d user, %d.%06d system", u.ru_utime.tv_sec, u.ru_utime.tv_usec, u.ru_stime.tv_sec,
           u.ru_stime.tv_usec);
  return buf;
}

void line(int indent, const char* label, const std::string& value) {
  // "%*s" with an empty string yields `indent` blanks and the label fills 18 columns, so at indent
  // 4 the values start after 23 columns. A C string passed as `value` must not be null, since it
  // becomes a std::string.
  dprintfx(kOut, "%*s%-18s %s\n", indent, "", label, value.c_str());
}

void counters(int indent, const char* whose, const rusage64& u) {
  dprintfx(kOut, "%*s%s:\n", indent, "", whose);
  const struct {
    const char* name;
    long long value;
  } kCounters[] = {
      {"maxrss", u.ru_maxrss},     {"ixrss", u.ru_ixrss},       {"idrss", u.ru_idrss},   {"isrss", u.ru_isrss},
      {"minflt", u.ru_minflt},     {"majflt", u.ru_majflt},     {"nswap", u.ru_nswap},   {"inblock", u.ru_inblock},
      {"oublock", u.ru_oublock},   {"msgsnd", u.ru_msgsnd},     {"msgrcv", u.ru_msgrcv}, {"nsignals", u.ru_nsignals},
      {"nvcsw", u.ru_nvcsw},       {"nivcsw", u.ru_nivcsw},
  };
  for (const auto& c : kCounters) dprintfx(kOut, "%*s%-18s %lld\n", indent + 2, "", c.name, c.value);
}

void machineUsage(VdMachine* machine, Status* status) {
  dprintfx(kOut, "    Machine %s\n", machine->name().c_str());
  // Either the status or its dispatch usage may be absent; the machine then gets a single "-" line
  // and no events.
  DispatchUsage* u = status ? status->dispatchUsage() : nullptr;
  if (u == nullptr) {
    line(6, "Dispatch Usage:", "-");
    return;
  }
  line(6, "Step Cpu:", cpu(u->stepUsage().usage()));
  line(6, "Starter Cpu:", cpu(u->starterUsage().usage()));
  UiLink<EventUsage>* c = nullptr;
  while (EventUsage* ev = u->events().list().next(c)) {
    dprintfx(kOut, "      Event %s\n", ev->name().c_str());
    line(8, "Time:", when(ev->time()));
    line(8, "Step Cpu:", cpu(ev->stepUsage().usage()));
    line(8, "Starter Cpu:", cpu(ev->starterUsage().usage()));
  }
}

void step(JobStep* s, int mode) {
  dprintfx(kOut, "  Step %s\n", s->id().c_str());
  line(4, "Class:", s->stepVars().jobClass().c_str());
  line(4, "Group:", s->stepVars().group().c_str());
  line(4, "Account:", s->stepVars().account().c_str());
  line(4, "State:", s->stateName());
  line(4, "Completion Code:", std::to_string(s->completionCode()));
  line(4, "Dispatch Date:", when(s->dispatchTime()));
  line(4, "Start Date:", when(s->startTime()));
  line(4, "Completion Date:", when(s->completionDate()));
  std::string names;
  for (VdMachine* m = s->machineList().queryFirstMachine(); m; m = s->machineList().queryNextMachine()) {
    if (!names.empty()) names += ' ';
    names += m->name().c_str();
  }
  line(4, "Machines:", names.empty() ? "-" : names);
  Job* job = s->job();
  // Queued at 1000, started at 1600 and completed at 5200, a step shows spans of 600 and 3600
  // seconds. A step without a job counts as queued at 0, which span prints as "-".
  line(4, "Queue Time:", span(job ? job->queueTime() : 0, s->startTime()));
  line(4, "Run Time:", span(s->startTime(), s->completionDate()));
  line(4, "Step Cpu:", cpu(s->stepRusage().usage()));
  line(4, "Starter Cpu:", cpu(s->starterRusage().usage()));
  // vdsummary starts the mode at 2 and each -x adds one, so the plain long form ends here.
  if (mode < 3) return;
  counters(4, "Step Usage", s->stepRusage().usage());
  counters(4, "Starter Usage", s->starterRusage().usage());
  StepMachineList::Link* c = nullptr;
  while (StepMachineList::AttributedAssociation* a = s->machineList().list().next(c)) {
    machineUsage(a->object, a->attribute);
  }
}

}  // namespace

namespace summary_listing {

int formatJob(Job* job, int mode) {
  Credential* c = job->credential();
  dprintfx(kOut, "Job %s\n", job->id().c_str());
  line(2, "Job Name:", job->name().c_str());
  line(2, "Owner:", c ? c->userName().c_str() : "-");
  line(2, "Unix Group:", c ? c->groupName().c_str() : "-");
  line(2, "Submit Host:", job->submitHost().c_str());
  line(2, "Queue Date:", when(job->queueTime()));
  line(2, "Completion Date:", when(job->completionDate()));
  line(2, "Step Count:", std::to_string(job->stepCount()));
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job->firstStep(cursor); s; s = job->nextStep(cursor)) step(s, mode);
  dprintfx(kOut, "\n");
  return 0;
}

}  // namespace summary_listing
