/*
 * Sets up two joined clusters, lets a test submit a job at c1 and move it to c2, and judges the
 * result from what the daemons leave behind: history, spool, queue listing, mail and the marker
 * file. The constructor stops at the first step that fails and keeps the reason, so why() must be
 * empty before the other methods are used; the group may not exist otherwise. Checks return "" for
 * success, else the evidence seen. For crash tests, restartWithStopPoint comes first, then
 * queueDaemonStoppedAt, whose pid goes to killQueueDaemon.
 */
#include "tests/e2e/move_group.h"

#include <signal.h>

#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

}  // namespace

MoveGroup::MoveGroup(const MoveGroupOptions& options) {
  if (!(why_ = vd_test::ensureTestUsers()).empty()) return;
  RoadGroupMember c1{describedMember(2, {1}, {1}, options.remote_timeout), roadOf({1, 2}, {1, 2})};
  RoadGroupMember c2{describedMember(3, {2, 3}, {2}, options.remote_timeout), roadOf({1}, {2, 3}, 1)};
  c2.cluster.user_mapper = true;
  c1.cluster.options.config_extra += "SCHEDULER_TYPE = API\n" + options.config_extra;
  c2.cluster.options.config_extra += options.config_extra;
  // The vector takes copies of c1 and c2, so any change to either must come before this line.
  group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2});
  if (!(why_ = group_->why()).empty()) return;
  group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
  if (options.before_start) options.before_start(*group_);
  if (!(why_ = group_->start()).empty()) return;
  RoadCluster& road = group_->road(1);
  // Created world-writable up front, because the steps append to it as the mapped user when they
  // run in c2.
  road.write("marker", "", 0666);
  road.write("step.sh", "#!/bin/sh\nid -un >> " + road.work() + "/marker\n", 0755);
  std::string step = "# @ executable = " + road.work() +
                     "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n# @ class = small\n# @ queue\n";
  // Two queue statements give one job with steps .0 and .1, hence two marker lines for one full
  // run.
  road.write("job.cmd", "# @ job_name = moved\n" + step + step);
}

std::string MoveGroup::log(int k, int i) { return vd_test::TestCluster::read(cluster(k).logFile(i, "SCHEDD")); }

std::string MoveGroup::negotiatorLog(int k) {
  return vd_test::TestCluster::read(cluster(k).logFile(1, "NEGOTIATOR"));
}

std::string MoveGroup::marker() { return vd_test::TestCluster::read(road(1).work() + "/marker"); }

std::string MoveGroup::submitIdle(int home, std::string* why) {
  RoadCluster& c1 = road(1);
  vd_test::CommandResult s = c1.run(home, 0, "vdsubmit", {"job.cmd"}, 120);
  std::string id = submittedJob(s);
  if (s.status != 0 || id.empty()) {
    *why = "vdsubmit: " + s.out + s.err;
    return "";
  }
  // Step .1 is the last in job.cmd, so its listing is what ends the wait.
  if (!vd_test::waitUntil([&] { return has(c1.run(home, 0, "vdq", {}, 60).out, id + ".1"); }, 120)) {
    *why = "vdq never listed " + id + ":\n" + c1.run(home, 0, "vdq", {}, 60).out;
    return "";
  }
  return id;
}

vd_test::CommandResult MoveGroup::move(int home, const std::string& id, double seconds) {
  return road(1).run(home, 0, "vdmovejob", {"-C", "c2", "-j", id}, seconds);
}

std::string MoveGroup::runScheduler() {
  vd_test::CommandResult r = road(1).run(1, -1, "vdrunscheduler", {}, 60);
  return r.status == 0 ? "" : "vdrunscheduler: " + r.out + r.err;
}

size_t MoveGroup::moveMails() { return countOf(road(1).mail(vd_test::testUser(0).name), "Your job has been moved"); }

std::string MoveGroup::ranOnceInC2(const std::string& id, double seconds) {
  RoadCluster& c2 = road(2);
  // The trailing space ends the id: a job ending in 1 does not match one ending in 12.
  const std::string record = "job " + id + " ";
  const std::string mapped = vd_test::testUser(1).name;
  // Waits for both signs, as either may show first. A third marker line also ends the wait and
  // then fails the exact comparison below.
  if (!vd_test::waitUntil([&] { return has(c2.history(2), record) && countOf(marker(), "\n") >= 2; }, static_cast<int>(seconds))) {
    return "c2 never ran " + id + ":\n" + c2.history(2) + "marker:\n" + marker();
  }
  std::string there = c2.history(2);
  if (countOf(there, record) != 1 || !has(there, record + "owner " + mapped)) return "c2's history:\n" + there;
  if (marker() != mapped + "\n" + mapped + "\n") return "marker:\n" + marker();
  if (has(c2.history(3), record)) return "c2n3 ran it too:\n" + c2.history(3);
  return "";
}

std::string MoveGroup::goneFromC1(int home, const std::string& id, double seconds) {
  RoadCluster& c1 = road(1);
  const std::string record = "job " + id + " ";
  if (!vd_test::waitUntil([&] { return has(c1.history(home), record); }, static_cast<int>(seconds))) {
    return "c1n" + std::to_string(home) + " never ended " + id + ":\n" + log(1, home);
  }
  std::string left = c1.history(home);
  // Both texts are sought in the whole history, not just this job's record, so another job removed
  // or run on c1 from `home` would fail the check.
  if (countOf(left, record) != 1 || countOf(left, " Removed code") != 2 || has(left, "machines c1")) {
    return "c1n" + std::to_string(home) + "'s history:\n" + left;
  }
  for (int i : {1, 2}) {
    if (i != home && has(c1.history(i), record)) return "c1n" + std::to_string(i) + "'s history:\n" + c1.history(i);
    // Covers `home` too, and needs a spool without job files of any job. Each machine gets its own
    // 60 on top of `seconds`.
    if (!vd_test::waitUntil([&] { return c1.spoolFiles(i, "job0").empty(); }, 60)) {
      return "c1n" + std::to_string(i) + "'s spool keeps a job";
    }
  }
  std::string q = c1.run(home, 0, "vdq", {}, 60).out;
  return has(q, id + ".0") ? "vdq still lists it:\n" + q : "";
}

std::string restartWithStopPoint(RoadGroup& group, int k, int m, const std::string& point, const std::string& dir) {
  vd_test::TestCluster& c = group.cluster(k);
  if (std::string why = c.stopMachine(m); !why.empty()) return why;
  vd_test::CommandResult r =
      group.road(k).run(m, -1, "vdctl", {"start"}, 60, {"VANDL_STOP_AT=" + point + ":" + dir + "/stopped." + point});
  if (r.status != 0) return "vdctl start: " + r.out + r.err;
  const RoadSpec& spec = group.road(k).spec();
  // Waits for all the member's daemons, not only those of machine m.
  return c.waitReady(spec.startds, spec.schedds, 180);
}

pid_t queueDaemonStoppedAt(vd_test::TestCluster& cluster, int m, const std::string& point, double seconds) {
  // The log line comes before the stop itself, so the process state is awaited separately.
  if (!cluster.waitForLog(m, "SCHEDD", "Stopping at " + point + ".", seconds).empty()) return 0;
  pid_t pid = cluster.daemonPid(m, "Vandl_schedd");
  return pid > 0 && vd_test::waitStopped(pid, 60) ? pid : 0;
}

// `pid` must be positive: kill() takes 0 as the caller's own process group, and
// queueDaemonStoppedAt returns 0 on failure. Signal 9 ends a stopped process without resuming it.
std::string killQueueDaemon(vd_test::TestCluster& cluster, int m, pid_t pid, double seconds) {
  if (kill(pid, SIGKILL) != 0) return "signal 9 to " + std::to_string(pid) + " failed";
  bool back = vd_test::waitUntil(
      [&] {
        pid_t now = cluster.daemonPid(m, "Vandl_schedd");
        return now > 0 && now != pid;
      },
      static_cast<int>(seconds));
  return back ? "" : "no queue daemon came back on machine " + std::to_string(m);
}

}  // namespace vd_e2e
