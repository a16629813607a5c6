// vdmodify against the real daemons of a one-machine cluster that offers
// ConsumableCpus(4) and ConsumableMemory(1024) and schedules by both: a
// step that holds half of them runs until the test lets it end, and steps
// that ask for more wait until vdmodify makes them fit, through the
// central manager's copy and, across a signal 9 to the queue daemon,
// through its stored step. Every other kind is read back through both
// long listings or, where no listing shows it, through the library's job
// query; each refusal changes nothing; a wall-clock extension keeps a
// running step alive past its limit.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/support/bounded_wait.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kSent = "vdmodify: request has been sent to Vandrel.\n";
const std::string kNotSent = "vdmodify: request has not been sent to Vandrel.\n";

class JobModifyTest : public vd_test::TestUsersTest {
 protected:
  // A step script that notes its start in the marker and ends with 0.
  std::string quickScript(RoadCluster& road) {
    if (access((road.work() + "/marker").c_str(), F_OK) != 0) road.write("marker", "", 0666);
    return road.write("quick.sh", "#!/bin/sh\necho \"$VANDL_STEP_ID $$\" >> " + road.work() + "/marker\n", 0755);
  }
  // A job of `user` named `name` asking for `resources`, running `script`.
  std::string submitWith(RoadCluster& road, int user, const std::string& name, const std::string& script,
                         const std::string& resources) {
    road.write(name + ".cmd", oneStepJob(name, script, "# @ resources = " + resources + "\n"));
    return submit(road, user, name + ".cmd");
  }
  // The fields of `step` as the central manager ("cm") or this machine's
  // queue daemon ("schedd") holds it; empty when the query failed.
  std::map<std::string, std::string> held(RoadCluster& road, const std::string& daemon, const std::string& step) {
    vd_test::CommandResult r = road.runPath(1, kRoot, VD_E2E_STEP_VIEW_CLIENT, {daemon, step});
    std::map<std::string, std::string> out;
    if (r.status != 0) return out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      size_t blank = line.find(' ');
      out[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return out;
  }
  // Waits until daemon `daemon` holds `value` in `key` of `step`. "" or
  // what it held last.
  std::string waitHeld(RoadCluster& road, const std::string& daemon, const std::string& step, const std::string& key,
                       const std::string& value) {
    std::string last;
    if (vd_test::waitUntil(
            [&] {
              last = held(road, daemon, step)[key];
              return last == value;
            },
            60))
      return "";
    return daemon + " holds " + key + " \"" + last + "\" of " + step + ", not \"" + value + "\"";
  }
  // The long listing's `label` of `step`: the central manager's copy, or
  // with `queue` the queue daemon's.
  std::string listed(RoadCluster& road, bool queue, const std::string& step, const std::string& label) {
    std::vector<std::string> args = {"-l"};
    if (queue) args.insert(args.begin(), "-x");
    return fieldOf(blockOf(road.run(1, kRoot, "vdq", args).out, step), label);
  }
  // Waits until both long listings show `value` for `label` of `step`.
  std::string waitListed(RoadCluster& road, const std::string& step, const std::string& label,
                         const std::string& value) {
    std::string cm, qd;
    if (vd_test::waitUntil(
            [&] {
              cm = listed(road, false, step, label);
              qd = listed(road, true, step, label);
              return cm == value && qd == value;
            },
            60))
      return "";
    return step + " " + label + ": the central manager's copy \"" + cm + "\", the queue daemon's \"" + qd +
           "\", not \"" + value + "\"";
  }
};

TEST_F(JobModifyTest, ModificationsReachBothCopiesAndRefusalsChangeNothing) {
  RoadSpec spec;
  // A scale of 1: a starter's retry window must outlast the queue
  // daemon's restart.
  spec.timer_scale = 1;
  spec.config_extra = "SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory\n";
  spec.admin_extra = "other: type = class\n";
  spec.machine_extra[1] = "    resources = ConsumableCpus(4) ConsumableMemory(1024)\n";
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  const std::string quick = quickScript(road);

  // The holder keeps 2 CPUs and 256 MB until hold-go exists.
  StepViews expected;
  const std::string holder =
      submitWith(road, kUser1, "holder", waitingScript(road, "hold-go"), "ConsumableCpus(2) ConsumableMemory(256)");
  ASSERT_NE(holder, "");
  expected[holder + ".0"] = runningView();
  ASSERT_EQ(waitForViews(road, expected), "");

  // Through the central manager's copy: a step asking for 4 CPUs waits;
  // changed to 2 by its owner, typed without its host, it runs beside the
  // holder to its end.
  {
    const std::string wide = submitWith(road, kUser1, "wide", quick, "ConsumableCpus(4)");
    ASSERT_NE(wide, "");
    ASSERT_EQ(waitForViews(road, {{wide + ".0", idleView()}}), "");
    const std::string typed = wide.substr(wide.rfind('.') + 1) + ".0";
    EXPECT_EQ(runRow(road, {kUser1, "vdmodify", {"-c", "2", typed}, kSent, 0}), "");
    EXPECT_EQ(road.eachEndedOnce(1, {wide}, 120), "");
  }
  // A memory requirement, by -m and by -k consumableMemory.
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"-m", "512"}, std::vector<std::string>{"-k", "consumableMemory=512"}}) {
    SCOPED_TRACE(change[0]);
    const std::string big = submitWith(road, kUser1, "big", quick, "ConsumableMemory(1024)");
    ASSERT_NE(big, "");
    ASSERT_EQ(waitForViews(road, {{big + ".0", idleView()}}), "");
    EXPECT_EQ(waitHeld(road, "cm", big + ".0", "consumable_memory", "1024"), "");
    std::vector<std::string> args = change;
    args.push_back(big + ".0");
    EXPECT_EQ(runRow(road, {kUser1, "vdmodify", args, kSent, 0}), "");
    EXPECT_EQ(road.eachEndedOnce(1, {big}, 120), "");
  }

  // Through the queue daemon's stored step: held, changed, the queue
  // daemon killed; after the central manager's synchronisation the
  // release lets the step run beside the holder.
  {
    const std::string wide = submitWith(road, kUser1, "held", quick, "ConsumableCpus(4)");
    ASSERT_NE(wide, "");
    const std::string step = wide + ".0";
    ASSERT_EQ(waitForViews(road, {{step, idleView()}}), "");
    EXPECT_EQ(runRow(road, {kUser1, "vdhold", {step}, "vdhold: Hold command has been sent to the central manager.\n", 0}),
              "");
    ASSERT_EQ(waitForViews(road, {{step, heldView("H")}}), "");
    EXPECT_EQ(runRow(road, {kUser1, "vdmodify", {"-c", "2", step}, kSent, 0}), "");
    EXPECT_EQ(waitHeld(road, "schedd", step, "consumable_cpus", "2"), "");
    vd_test::TestCluster& c = road.cluster();
    const std::string log = c.logFile(1, "NEGOTIATOR");
    const std::string synced = "A negotiator cycle is wanted: a synchronisation ended.";
    const size_t syncs = countOf(vd_test::TempDir::read(log), synced);
    pid_t qd = c.daemonPid(1, "Vandl_schedd");
    ASSERT_GT(qd, 0);
    kill(qd, SIGKILL);
    EXPECT_TRUE(vd_test::waitUntil(
        [&] { return countOf(vd_test::TempDir::read(log), synced) > syncs; }, 180))
        << "no synchronisation after the queue daemon's restart";
    EXPECT_EQ(c.waitReady({1}, {1}, 180), "");
    EXPECT_EQ(waitHeld(road, "cm", step, "consumable_cpus", "2"), "");
    EXPECT_EQ(runRow(road, {kUser1, "vdhold", {"-r", step},
                            "vdhold: Hold command has been sent to the central manager.\n", 0}),
              "");
    EXPECT_EQ(road.eachEndedOnce(1, {wide}, 180), "");
  }

  // The other kinds, on a held step of vdtest1 that could not run beside
  // the holder anyway, each read back in both long listings or from the
  // queue daemon's stored step.
  const std::string job = submitWith(road, kUser1, "kinds", quick, "ConsumableCpus(4)");
  ASSERT_NE(job, "");
  const std::string step = job + ".0";
  ASSERT_EQ(waitForViews(road, {{step, idleView()}}), "");
  EXPECT_EQ(runRow(road, {kUser1, "vdhold", {step}, "vdhold: Hold command has been sent to the central manager.\n", 0}),
            "");
  ASSERT_EQ(waitForViews(road, {{step, heldView("H")}}), "");
  struct Change {
    CommandRow row;
    std::string label;  // a long listing's, or "" for the stored step's `key`
    std::string key;
    std::string value;
  };
  const Change changes[] = {
      {{kUser1, "vdmodify", {"-C", "other", step}, kSent, 0}, "Class", "", "other"},
      {{kUser1, "vdmodify", {"-a", "acct7", step}, kSent, 0}, "Account", "", "acct7"},
      {{kUser1, "vdmodify", {"-x", "2", step}, kSent, 0}, "Execution Factor", "", "2"},
      // The monitor's forms: the value joined to its letter, and apart.
      {{kUser1, "vdmodify", {"-x99", step}, kSent, 0}, "Execution Factor", "", "99"},
      {{kUser1, "vdmodify", {"-x", "1", step}, kSent, 0}, "Execution Factor", "", "1"},
      {{kRoot, "vdmodify", {"-p", "nopreempt", step}, kSent, 0}, "Preemptable", "", "no"},
      {{kRoot, "vdmodify", {"-p", "preempt", step}, kSent, 0}, "Preemptable", "", "yes"},
      {{kRoot, "vdmodify", {"-p", "nopreempt", step}, kSent, 0}, "Preemptable", "", "no"},
      {{kRoot, "vdmodify", {"-s", "50", step}, kSent, 0}, "", "q_sysprio", "50"},
      {{kUser1, "vdmodify", {"-k", "sk_size=4", step}, kSent, 0}, "", "sk_size", "4"},
      {{kUser1, "vdmodify", {"-k", "sk_shape=2x2x2", step}, kSent, 0}, "", "sk_shape", "2x2x2"},
      {{kUser1, "vdmodify", {"-k", "SK_CONNECTION=prefer_torus", step}, kSent, 0}, "", "sk_connection", "3"},
      {{kUser1, "vdmodify", {"-k", "sk_partition=P1", step}, kSent, 0}, "", "sk_partition", "P1"},
      {{kUser1, "vdmodify", {"-k", "sk_rotate=true", step}, kSent, 0}, "", "sk_rotate", "1"},
  };
  for (const Change& ch : changes) {
    SCOPED_TRACE(rowText(ch.row));
    EXPECT_EQ(runRow(road, ch.row), "");
    if (!ch.label.empty()) {
      EXPECT_EQ(waitListed(road, step, ch.label, ch.value), "");
    } else {
      EXPECT_EQ(waitHeld(road, "schedd", step, ch.key, ch.value), "");
    }
  }
  EXPECT_EQ(listed(road, false, step, "q_sysprio"), "50");
  EXPECT_EQ(held(road, "cm", step)["sk_partition"], "P1");

  // Refusals: the central manager's text, then "not sent", status 1, and
  // neither copy changes.
  const std::map<std::string, std::string> before = held(road, "schedd", step);
  const std::string beforeCm = blockOf(road.run(1, kRoot, "vdq", {"-l"}).out, step);
  const std::string running = holder + ".0";
  const CommandRow refusals[] = {
      {kUser1, "vdmodify", {"-W", "1", step}, "vdmodify: vdtest1 may not make this change to step " + step + ".\n" + kNotSent, 1},
      {kUser1, "vdmodify", {"-c", "1", running},
       "vdmodify: step " + running + " is not in a state that allows the change.\n" + kNotSent, 1},
      {kUser2, "vdmodify", {"-C", "small", step}, "vdmodify: vdtest2 may not make this change to step " + step + ".\n" + kNotSent, 1},
      {kUser1, "vdmodify", {"-C", "nosuch", step}, "vdmodify: class \"nosuch\" has no class stanza.\n" + kNotSent, 1},
      {kUser1, "vdmodify", {"-a", "x", "node1.9999.0"}, "vdmodify: step node1.9999.0 is not known.\n" + kNotSent, 1},
  };
  for (const CommandRow& row : refusals) {
    SCOPED_TRACE(rowText(row));
    EXPECT_EQ(runRow(road, row), "");
  }
  EXPECT_EQ(held(road, "schedd", step), before);
  EXPECT_EQ(blockOf(road.run(1, kRoot, "vdq", {"-l"}).out, step), beforeCm);
  EXPECT_EQ(runRow(road, {kUser1, "vdcancel", {step}, "vdcancel: Cancel command has been sent to the central manager.\n", 0}),
            "");

  // A wall-clock extension of a running step: 20 s, extended by a minute
  // after 5 s, so the 40 s step ends with 0 where it would be killed.
  road.write("hold-go", "");
  EXPECT_EQ(road.eachEndedOnce(1, {holder}, 120), "");
  const std::string sleeper =
      road.write("sleeper.sh", "#!/bin/sh\necho \"$VANDL_STEP_ID $$\" >> " + road.work() + "/marker\nsleep 40\n", 0755);
  road.write("clock.cmd", oneStepJob("clock", sleeper, "# @ wall_clock_limit = 00:00:20\n"));
  const std::string clock = submit(road, kUser1, "clock.cmd");
  ASSERT_NE(clock, "");
  ASSERT_EQ(waitForViews(road, {{clock + ".0", runningView()}}), "");
  sleep(5);
  EXPECT_EQ(runRow(road, {kRoot, "vdmodify", {"-W", "1", clock + ".0"}, kSent, 0}), "");
  std::string hard;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        hard = listed(road, true, clock + ".0", "Wall Clk Hard Limit");
        return hard == "00:01:20 (80 seconds)";
      },
      10))
      << hard;
  EXPECT_EQ(road.eachEndedOnce(1, {clock}, 120), "");
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
