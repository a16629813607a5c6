/*
 * Submits jobs through the command-line programs of a RoadCluster and compares what three vdq
 * listings say of their steps with an expectation the caller carries along. queueRunning,
 * queueIdle and runRequests all edit that one StepViews map and then wait for the whole of it to
 * match, so a wait also notices an earlier step that changed unasked. The jobs' scripts wait for a
 * release file, which lets a test decide when a slot frees by writing it. Failures become gtest
 * expectations or returned text, where "" means success, so callers must test the result before
 * building on it.
 */
#include "tests/e2e/job_control_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"

namespace vd_e2e {

// The label must start at the first non-space character, so "Priority" does not match a "User
// Priority: 50" line, while "User Priority" gives "50". The first matching line wins, and blank
// lines are skipped.
std::string fieldOf(const std::string& block, const std::string& label) {
  const std::string key = label + ": ";
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    size_t first = line.find_first_not_of(' ');
    if (first != std::string::npos && line.compare(first, key.size(), key) == 0) return line.substr(first + key.size());
  }
  return "";
}

std::string oneStepJob(const std::string& name, const std::string& script, const std::string& extra) {
  return "# @ job_name = " + name + "\n"
         "# @ class = small\n"
         "# @ executable = " + script + "\n"
         "# @ input = /dev/null\n"
         "# @ output = /dev/null\n"
         "# @ error = /dev/null\n"
         "# @ notification = never\n" +
         extra + "# @ queue\n";
}

// The marker is created only when it is missing, so preparing a second script leaves the starts
// already noted in place.
std::string waitingScript(RoadCluster& road, const std::string& release) {
  // Every user's steps note their start in the one marker.
  if (access((road.work() + "/marker").c_str(), F_OK) != 0) road.write("marker", "", 0666);
  // The release name is part of the file name, so scripts waiting for different files can exist
  // side by side: "go" gives wait-go.sh.
  const std::string name = "wait-" + release + ".sh";
  // The cap only matters when a test dies before it releases its steps:
  // the rows of a slow machine may take longer than waitForFile's.
  const std::string path = road.work() + "/" + release;
  // The marker and release paths are filled in here, but $VANDL_STEP_ID, $$ and $i are left for
  // the step's shell. 18000 sleeps of 0.1 s make the cap 1800 s.
  return road.write(name,
                    "#!/bin/sh\n"
                    "echo \"$VANDL_STEP_ID $$\" >> " + road.work() + "/marker\n"
                    "i=0\n"
                    "while [ ! -e " + path + " ] && [ $i -lt 18000 ]; do sleep 0.1; i=$((i+1)); done\n",
                    0755);
}

std::string submit(RoadCluster& road, int user, const std::string& file) {
  vd_test::CommandResult r = road.run(1, user, "vdsubmit", {file});
  std::string job = submittedJob(r);
  EXPECT_NE(job, "") << "vdsubmit " << file << ":\n" << r.out << r.err;
  return job;
}

// Every wait rests on this comparison: a field added to StepView but not here would go unchecked.
bool StepView::operator==(const StepView& o) const {
  return state == o.state && status == o.status && priority == o.priority && favored == o.favored &&
         queueStatus == o.queueStatus && queuePriority == o.queuePriority;
}

// The listings are taken one after another, so a step that changes in between can show a mixed
// view; waitForViews copes by reading again.
StepViews viewSteps(RoadCluster& road, const std::vector<std::string>& steps) {
  const std::string standard = road.run(1, kRoot, "vdq", {}).out;
  const std::string central = road.run(1, kRoot, "vdq", {"-l"}).out;
  const std::string queue = road.run(1, kRoot, "vdq", {"-x", "-l"}).out;
  StepViews views;
  for (const std::string& step : steps) {
    StepView v;
    v.state = stateOf(standard, step);
    const std::string cm = blockOf(central, step);
    v.status = fieldOf(cm, "Status");
    v.priority = fieldOf(cm, "User Priority");
    v.favored = fieldOf(cm, "Favored Job");
    const std::string qd = blockOf(queue, step);
    v.queueStatus = fieldOf(qd, "Status");
    v.queuePriority = fieldOf(qd, "User Priority");
    views[step] = v;
  }
  return views;
}

std::string describe(const StepViews& views) {
  std::string out;
  for (const auto& [step, v] : views) {
    if (v == StepView{}) {
      out += step + ": listed nowhere\n";
      continue;
    }
    out += step + ": " + v.state + " | " + v.status + ", priority " + v.priority + ", favored " + v.favored +
           " | queue daemon " + v.queueStatus + ", priority " + v.queuePriority + "\n";
  }
  return out.empty() ? "(no step listed)\n" : out;
}

// Only steps that are keys of `want` are looked at. Mapping a step to an empty StepView waits
// until no listing names it.
std::string waitForViews(RoadCluster& road, const StepViews& want, double seconds) {
  std::vector<std::string> steps;
  for (const auto& entry : want) steps.push_back(entry.first);
  // Declared outside the lambda so that the last poll is still there for the failure text.
  StepViews got;
  if (vd_test::waitUntil(
          [&] {
            got = viewSteps(road, steps);
            return got == want;
          },
          seconds)) {
    return "";
  }
  return "after " + std::to_string(static_cast<int>(seconds)) + " s the listings say\n" + describe(got) +
         "where they should say\n" + describe(want);
}

// The ".0" makes this fit one-step jobs. When the wait fails the step stays in *expected although
// "" is returned.
std::string queueRunning(RoadCluster& road, int user, const std::string& file, StepViews* expected) {
  std::string job = submit(road, user, file);
  if (job.empty()) return "";
  (*expected)[job + ".0"] = runningView();
  std::string wrong = waitForViews(road, *expected);
  EXPECT_EQ(wrong, "") << job << " should run";
  return wrong.empty() ? job : "";
}

std::vector<std::string> queueIdle(RoadCluster& road, const std::vector<int>& users, const std::string& file,
                                   StepViews* expected) {
  std::vector<std::string> steps;
  for (int user : users) {
    std::string job = submit(road, user, file);
    // A failed submission keeps its place, so steps[i] always belongs to users[i].
    steps.push_back(job.empty() ? "" : job + ".0");
    if (!job.empty()) (*expected)[job + ".0"] = idleView();
  }
  EXPECT_EQ(waitForViews(road, *expected), "");
  return steps;
}

// The blocker must be seen running before the others are submitted, or one of them could take the
// slot. Without a blocker `waiting` is empty, so check `blocker` before indexing it.
BlockedQueue blockedQueue(RoadCluster& road, int blockerUser, const std::vector<int>& users, StepViews* expected) {
  road.write("block.cmd", oneStepJob("block", waitingScript(road, "block-go")));
  road.write("wait.cmd", oneStepJob("wait", waitingScript(road, "go")));
  BlockedQueue q;
  q.blocker = queueRunning(road, blockerUser, "block.cmd", expected);
  if (!q.blocker.empty()) q.waiting = queueIdle(road, users, "wait.cmd", expected);
  return q;
}

StepView idleView(const std::string& priority) { return {"I", "Idle", priority, "No", "Idle", priority}; }

// A code other than "H" or "S" gets the name of the double hold.
StepView heldView(const std::string& code, const std::string& priority) {
  const std::string name = code == "H" ? "User Hold" : code == "S" ? "System Hold" : "User & System Hold";
  return {code, name, priority, "No", name, priority};
}

StepView removedView(const std::string& priority) {
  return {"RM", "Removed", priority, "No", "Removed", priority};
}

StepView runningView(const std::string& priority) { return {"R", "Running", priority, "No", "Running", priority}; }

std::string runRow(RoadCluster& road, const CommandRow& row, const std::string& config) {
  std::vector<std::string> env;
  if (!config.empty()) env.push_back("VANDL_CONFIG=" + config);
  vd_test::CommandResult r = road.run(1, row.user, row.program, row.args, 60, env);
  // Output is compared exactly, newlines included, and any text on standard error fails the row
  // even when the status matches.
  if (r.out == row.out && r.status == row.status && r.err.empty()) return "";
  return rowText(row) + " printed\n" + r.out + "(standard error: " + r.err + ") status " + std::to_string(r.status) +
         "; it should print\n" + row.out + "status " + std::to_string(row.status);
}

std::string rowText(const CommandRow& row) {
  std::string text = row.user == kRoot ? "root:" : row.user == kUser1 ? "vdtest1:" : "vdtest2:";
  text += " " + row.program;
  for (const std::string& a : row.args) text += " " + a;
  return text;
}

void runRequests(RoadCluster& road, StepViews* expected, const std::vector<RequestRow>& rows) {
  for (const RequestRow& row : rows) {
    SCOPED_TRACE(rowText(row.command));
    EXPECT_EQ(runRow(road, row.command), "");
    // The change is applied even when the command's output was wrong, so the listings are still
    // held to the request's effect.
    if (row.change) row.change(*expected);
    std::string wrong = waitForViews(road, *expected);
    EXPECT_EQ(wrong, "");
    if (!wrong.empty()) {
      std::vector<std::string> steps;
      for (const auto& entry : *expected) steps.push_back(entry.first);
      *expected = viewSteps(road, steps);
    }
  }
}

// The cluster's own file stays as it is; only a command given the copy's path, as through runRow's
// `config`, reads the added lines.
std::string configCopy(RoadCluster& road, const std::string& name, const std::string& extra) {
  return road.write(name, vd_test::TempDir::read(road.cluster().configFile()) + extra);
}

}  // namespace vd_e2e
