/*
 * Builds job records from a job number and a shape, appends them to a history file and sums up
 * what went in. writeGeneratedHistory makes the job, its credential and its dates, and calls
 * makeStep for each step; makeStep fills in the step and its machines' usages and adds to the same
 * HistoryTotals. All variety comes from remainders of k, s and m, with no clock or random source.
 * The shape's users, classes, groups, accounts, machines and days are divisors, so none may be
 * zero.
 */
#include "tests/support/history_generator.h"

#include <gtest/gtest.h>

#include "vdapi/history/history_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/usage.h"
#include "vdapi/model/vd_machine.h"

namespace vd_test {

namespace {

// Splits microseconds into the seconds and remainder a timeval holds: 6625000 becomes 6 s and
// 625000 us.
rusage64 cpu(long long userUsec, long long systemUsec) {
  rusage64 u{};
  u.ru_utime.tv_sec = static_cast<int>(userUsec / 1000000);
  u.ru_utime.tv_usec = static_cast<int>(userUsec % 1000000);
  u.ru_stime.tv_sec = static_cast<int>(systemUsec / 1000000);
  u.ru_stime.tv_usec = static_cast<int>(systemUsec % 1000000);
  return u;
}

// Indexes wrap round the shape's machines: with 16 of them, i = 16 gives m01 again.
VdMachine* machineNamed(const HistoryShape& shape, int i) {
  char name[64];
  snprintf(name, sizeof name, "m%02d.vandrel.test", i % shape.machines + 1);
  return dynamic_cast<VdMachine*>(Machine::get_recorded_machine(name));
}

// One step of job k: s of `count` steps, queued at `queued`.
JobStep* makeStep(const HistoryShape& shape, int k, int s, int count, int queued, HistoryTotals& totals) {
  JobStep* step = new JobStep();
  step->setId(string::format("sched%d.vandrel.test.%d.%d", k % 2 + 1, k, s));
  step->setNumber(s);
  step->stepVars().jobClass() = generatedClass(shape, k).c_str();
  step->stepVars().group() = string::format("group%d", k % shape.groups);
  step->stepVars().account() = string::format("acct%02d", k % shape.accounts);
  ++totals.steps;
  // Job 11 has 1 + 11 % 3 = 3 steps, so its step 2 leaves here: counted in steps but not in
  // ranSteps, with no dates, machines or usage.
  if (k % 11 == 0 && s == count - 1) return step;  // never ran
  ++totals.ranSteps;
  int dispatched = queued + 60 + k % 100 + s * 30;
  step->setState(STATE_COMPLETED);
  step->setDispatchTime(dispatched);
  step->setStartTime(dispatched);
  step->setCompletionDate(dispatched + 300 + k % 600);
  int machines = (k % 5 == 0 && s == 0) ? 3 : 1;
  long long user = 0, system = 0;
  for (int m = 0; m < machines; ++m) {
    long long u = (k % 17 + s + m + 1) * 1000000LL + (k % 7) * 125000;
    long long y = (k % 3) * 1000000LL + m * 250000;
    user += u;
    system += y;
    Status* status = new Status();
    status->state(Status::COMPLETE);
    DispatchUsage* usage = new DispatchUsage();
    usage->stepUsage().usage() = cpu(u, y);
    usage->starterUsage().usage() = cpu(10000 * (m + 1), 5000);
    if (k % 4 == 0) {
      EventUsage* ev = new EventUsage();
      ev->setNumber(1);
      ev->name() = "ev1";
      ev->setTime(dispatched + 100);
      ev->stepUsage().usage() = cpu(u / 2, y / 2);
      ev->starterUsage().usage() = cpu(5000, 2500);
      usage->events().append(ev);
    }
    status->dispatchUsage(usage);
    step->machineList().addMachine(machineNamed(shape, k + s + m), status);
  }
  // The step's usage is the sum over its machines, and the starter's is the same sum in closed
  // form: three machines give 10000 + 20000 + 30000 = 60000 us of user time. Change the loop's
  // starter figures and this line together.
  step->stepRusage().usage() = cpu(user, system);
  step->starterRusage().usage() = cpu(10000LL * machines * (machines + 1) / 2, 5000LL * machines);
  totals.cpuMicroseconds += user + system;
  return step;
}

}  // namespace

std::string generatedUser(const HistoryShape& shape, int k) {
  char name[32];
  snprintf(name, sizeof name, "user%02d", k % shape.users);
  return name;
}

std::string generatedClass(const HistoryShape& shape, int k) { return "class" + std::to_string(k % shape.classes); }

HistoryTotals writeGeneratedHistory(const std::string& path, const HistoryShape& shape) {
  HistoryTotals totals;
  vd::HistorySettings settings;
  settings.accounting = 1;
  JobHistoryFile file(string(path.c_str()), settings);
  const long long span = static_cast<long long>(shape.days) * 86400;
  for (int k = 1; k <= shape.jobs; ++k) {
    Job* job = new Job();
    job->setNumber(k);
    job->setScheddHost(string::format("sched%d.vandrel.test", k % 2 + 1));
    job->setName(string::format("job%d", k % 97));
    job->submitHost() = "login1.vandrel.test";
    // Scatters the queue dates, so they don't rise with the job number: job 1 falls 293003 s after
    // first, and job 118 wraps round 400 days to 14354 s. The product is long long because an int
    // would overflow from job 7330 on.
    int queued = shape.first + static_cast<int>((static_cast<long long>(k) * 7919 * 37) % span);
    job->setQueueTime(queued);
    Credential* cred = new Credential();
    cred->setIdentity(generatedUser(shape, k).c_str(), 5000 + k % shape.users,
                      string::format("unix%d", k % 3), 500 + k % 3);
    job->setCredential(cred);
    int count = 1 + k % 3;
    int last = queued;
    for (int s = 0; s < count; ++s) {
      JobStep* step = makeStep(shape, k, s, count, queued, totals);
      if (step->completionDate() > last) last = step->completionDate();
      job->stepList().addStep(step);
    }
    job->setCompletionDate(last);
    file.append(job);
    delete job;
    ++totals.jobs;
  }
  // Bit 0 of accounting, set before the loop, must still be set after all the appends. EXPECT
  // rather than ASSERT lets the totals be returned either way.
  EXPECT_EQ(settings.accounting.load() & 1, 1) << "an append to " << path << " failed";
  return totals;
}

}  // namespace vd_test
