/*
 * Builds a two-cluster group with a small ready-made job, then judges what became of a submitted
 * job from command output, daemon logs, history, spools and files on disk. startGroup sets group_,
 * which the other helpers that reach a cluster dereference, so it has to run first. roadRunsOnce
 * submits, takes the job id from the output and hands it to ranOnceInC2, which finishes with
 * expectNothingLeft. For kill tests the order is restartWithStopPoint, stoppedAt, then
 * killAndAwaitRestart with the pid. A failed ASSERT leaves only the helper it is in, so callers
 * check HasFatalFailure before going on.
 */
#include "tests/e2e/multicluster_jobs_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {

using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

namespace {

// The lines of `text`, sorted: steps of one job may run in any order.
std::vector<std::string> sortedLines(const std::string& text) {
  // Duplicates are kept, so a step that ran twice still shows as an extra line. Empty text gives
  // no lines, and a missing final newline makes no difference.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

void MulticlusterJobsFixture::startGroup(bool ssl, bool c3, const std::function<void()>& beforeStart,
                                         const std::function<void(std::vector<RoadGroupMember>&)>& adjust) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  RoadGroupMember c1{describedMember(2, {1}, {1}, remote_timeout_), roadOf({1, 2}, {1, 2})};
  RoadGroupMember c2{describedMember(3, {2, 3}, {2}, remote_timeout_), roadOf({1}, {2, 3}, 1)};
  c2.cluster.user_mapper = true;
  c1.cluster.ssl = c2.cluster.ssl = ssl;
  c1.cluster.options.admin_extra += "big: type = class\n";
  std::vector<RoadGroupMember> members{c1, c2};
  if (c3) {
    RoadGroupMember third{describedMember(1, {}, {1}, 60), {}};
    third.cluster.stanza_only = true;
    members.push_back(third);
  }
  // The last chance to change the descriptions, since the group is built from them on the next
  // statement.
  if (adjust) adjust(members);
  group_ = std::make_unique<RoadGroup>(members);
  ASSERT_EQ(group_->why(), "");
  // The appended "\\n" is two characters, a backslash and an n, not a newline.
  group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
  // group_ is already set here but not started, so the callback can use it to alter files before
  // start.
  if (beforeStart) beforeStart();
  ASSERT_EQ(group_->start(), "");
  RoadCluster& road = group_->road(1);
  // Created empty and writable by everyone, because the step that appends to it runs as the mapped
  // user, not the submitter.
  road.write("marker", "", 0666);
  road.write("step.sh", "#!/bin/sh\nid -un >> " + road.work() + "/marker\n", 0755);
  road.write("job.cmd", "# @ executable = " + road.work() + "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n"
                        "# @ class = small\n# @ queue\n");
}

std::string MulticlusterJobsFixture::log(int k, int i) {
  return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD"));
}

std::string MulticlusterJobsFixture::negotiatorLog(int k) {
  std::string path = group_->cluster(k).logFile(1, "NEGOTIATOR");
  // The older part goes first, which keeps the lines in time order across a log that was moved
  // aside.
  return TestCluster::read(path + ".old") + TestCluster::read(path);
}

std::string MulticlusterJobsFixture::marker() { return TestCluster::read(group_->road(1).work() + "/marker"); }

std::string MulticlusterJobsFixture::jobIdOf(const std::string& out) {
  std::smatch m;
  // Only ids given on c1n2 match, and the first one wins: "Job c1n2.7 assigned to" yields
  // "c1n2.7". Without a match the result is empty, which callers test for.
  std::regex re("Job (c1n2\\.[0-9]+) ");
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

vd_test::CommandResult MulticlusterJobsFixture::submit(double seconds, const std::string& cluster,
                                                       const std::string& file) {
  return group_->road(1).run(2, 0, "vdsubmit", {"-X", cluster, file}, seconds);
}

void MulticlusterJobsFixture::expectNothingLeft(const std::string& id) {
  for (int k = 1; k <= 2; k++) {
    // The machines with a queue daemon differ: 1 and 2 in c1, 2 and 3 in c2.
    for (int i : (k == 1 ? std::vector<int>{1, 2} : std::vector<int>{2, 3})) {
      SCOPED_TRACE("c" + std::to_string(k) + "n" + std::to_string(i));
      EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(k).spoolFiles(i, "job0").empty(); }, 60))
          << group_->road(k).spoolFiles(i, "job0").size();
    }
  }
  vd_test::CommandResult q = group_->road(1).run(2, 0, "vdq", {}, 60);
  EXPECT_FALSE(has(q.out, id + ".0")) << q.out;
}

void MulticlusterJobsFixture::ranOnceInC2(const std::string& id, const std::string& markerText) {
  // The blank after the id keeps c1n2.1 from matching c1n2.10. This wait is an ASSERT because the
  // checks below mean nothing until the job has reached c2's history.
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(group_->road(2).history(2), "job " + id + " "); }, 300))
      << log(2, 2) << marker();
  std::string history = group_->road(2).history(2);
  EXPECT_EQ(countOf(history, "job " + id + " "), 1u) << history;
  EXPECT_TRUE(has(history, "job " + id + " owner " + vd_test::testUser(1).name)) << history;
  // Compares whole contents, so a second run of a step fails here even if the history holds a
  // single record.
  EXPECT_EQ(sortedLines(marker()), sortedLines(markerText.empty() ? vd_test::testUser(1).name + "\n" : markerText));
  for (int i : {1, 2}) EXPECT_FALSE(has(group_->road(1).history(i), "job " + id + " ")) << i;
  // c1's central manager never heard of it (c2's may have heard of it
  // only at a resynchronisation, after a kill).
  EXPECT_FALSE(has(negotiatorLog(1), id + ".0"));
  expectNothingLeft(id);
}

void MulticlusterJobsFixture::roadRunsOnce(const std::string& file) {
  vd_test::CommandResult r = submit(240, "c2", file);
  ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, 2) << log(1, 1) << log(2, 2);
  std::string id = jobIdOf(r.out);
  ASSERT_NE(id, "") << r.out;
  size_t a = r.out.find("Job " + id + " assigned to local outbound Schedd c1n1.");
  size_t b = r.out.find("Job " + id + " assigned to remote inbound Schedd c2n2.");
  size_t c = r.out.find("Job " + id + " has been submitted to cluster \"c2\"");
  size_t d = r.out.find("vdsubmit: The job \"" + id + "\" has been submitted.");
  // These must stop the test before the order is compared: npos is the largest size_t, so a
  // missing last message would otherwise pass EXPECT_LT(c, d).
  ASSERT_NE(a, std::string::npos) << r.out;
  ASSERT_NE(b, std::string::npos) << r.out;
  ASSERT_NE(c, std::string::npos) << r.out;
  ASSERT_NE(d, std::string::npos) << r.out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_TRUE(has(log(1, 2), "ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd c1n1."));
  EXPECT_TRUE(has(log(1, 1), "SubmitRemoteJobOutboundTransaction: Sending job " + id + " to remote Schedd c2n2."));
  EXPECT_TRUE(has(log(2, 2), "RemoteJobInboundTransaction: Receiving remote job from c1n1."));
  EXPECT_TRUE(vd_test::waitUntil([&] { return has(negotiatorLog(2), id + ".0"); }, 60)) << "c2's central manager";
  // It runs once, in c2, as the mapped user.
  ranOnceInC2(id);
}

void MulticlusterJobsFixture::restartWithStopPoint(int k, int m, const std::string& point) {
  ASSERT_EQ(group_->cluster(k).stopMachine(m), "");
  // The variable's value joins point and path, as in "137.send.jcf:<work>/stopped.137.send.jcf".
  // The path lies in c1's work folder even when the machine belongs to c2.
  std::string flag = group_->road(1).work() + "/stopped." + point;
  vd_test::CommandResult r =
      group_->road(k).run(m, -1, "vdctl", {"start"}, 60, {"VANDL_STOP_AT=" + point + ":" + flag});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<int> schedds = k == 1 ? std::vector<int>{1, 2} : std::vector<int>{2, 3};
  ASSERT_EQ(group_->cluster(k).waitReady({1}, schedds, 180), "");
}

pid_t MulticlusterJobsFixture::stoppedAt(int k, int m, const std::string& point) {
  TestCluster& c = group_->cluster(k);
  EXPECT_EQ(c.waitForLog(m, "SCHEDD", "Stopping at " + point + ".", 240), "");
  pid_t pid = c.daemonPid(m, "Vandl_schedd");
  // The log line alone does not show that the process has stopped, so its state is awaited too.
  // The method returns a value, which rules out ASSERT; callers must test for -1 before sending a
  // signal.
  bool stopped = pid > 0 && vd_test::waitStopped(pid, 60);
  EXPECT_TRUE(stopped) << point;
  return stopped ? pid : -1;
}

void MulticlusterJobsFixture::killAndAwaitRestart(int k, int m, pid_t pid) {
  // kill() with 0 or -1 would signal a whole process group or every process it may reach, so a
  // failed stoppedAt must not get past this.
  ASSERT_GT(pid, 0);
  TestCluster& c = group_->cluster(k);
  kill(pid, SIGKILL);
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        pid_t now = c.daemonPid(m, "Vandl_schedd");
        // The old pid does not count as a restart.
        return now > 0 && now != pid;
      },
      180));
}

void MulticlusterJobsFixture::writeFilesJob() {
  RoadCluster& road = group_->road(1);
  const std::string w = road.work();
  const vd_test::TestUser& mapped = vd_test::testUser(1);
  // Fails if the folder exists, so this runs once per group. The mapped user has to own it, as the
  // step creates out.dat there under that user.
  ASSERT_EQ(mkdir((w + "/c2").c_str(), 0755), 0);
  ASSERT_EQ(chown((w + "/c2").c_str(), mapped.uid, mapped.gid), 0);
  road.write("in.dat", input());
  // The step itself records the input copy's owner, because that copy should be gone by the time
  // outputCameHome looks.
  road.write("files.sh", "#!/bin/sh\nid -un >> " + w + "/marker\nstat -c %U " + w + "/c2/in.dat > " + w +
                             "/in.owner\n{ id -un; cat " + w + "/c2/in.dat; } > " + w + "/c2/out.dat\n",
             0755);
  road.write("files.cmd", "# @ executable = " + w + "/files.sh\n# @ output = /dev/null\n# @ error = /dev/null\n"
                          "# @ class = small\n"
                          "# @ cluster_input_file = " + w + "/in.dat, " + w + "/c2/in.dat\n"
                          "# @ cluster_output_file = " + w + "/out.dat, " + w + "/c2/out.dat\n# @ queue\n");
}

std::string MulticlusterJobsFixture::outputReturned(const std::string& id) {
  return "The output files for job " + id + " have been successfully copied from cluster c2 to cluster c1 Schedd c1n1.";
}

// Reads the files at once without waiting, so call it only after the job has ended, for instance
// after ranOnceInC2.
void MulticlusterJobsFixture::outputCameHome() {
  const std::string w = work();
  EXPECT_EQ(TestCluster::read(w + "/in.owner"), vd_test::testUser(1).name + "\n");
  EXPECT_EQ(TestCluster::read(w + "/out.dat"), vd_test::testUser(1).name + "\n" + input());
  struct stat st = {};
  ASSERT_EQ(stat((w + "/out.dat").c_str(), &st), 0);
  // The step wrote the output as the mapped user, yet the copy at home must belong to the
  // submitter.
  EXPECT_EQ(st.st_uid, vd_test::testUser(0).uid);
  EXPECT_NE(access((w + "/c2/in.dat").c_str(), F_OK), 0) << "the input's running copy is left";
  EXPECT_NE(access((w + "/c2/out.dat").c_str(), F_OK), 0) << "the output's running copy is left";
}

int MulticlusterJobsFixture::userProxies() {
  int n = 0;
  for (int k = 1; k <= 2; k++) {
    for (pid_t pid : vd_test::processesOf(group_->cluster(k).configFile(), "")) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      // A process that exits after being listed has no readable comm and is not counted. The
      // kernel cuts comm to 15 characters, which this name fits.
      if (std::getline(comm, name) && name == "vduserproxy") n++;
    }
  }
  return n;
}

}  // namespace vd_e2e
