// The purge of a failed queue daemon with the real daemons only. node1 runs
// the central manager, a queue daemon and a machine daemon, node2 a queue
// daemon only, node3 a machine daemon. node2's jobs run on node1 and node3
// (one on each, a parallel step across both, the second step of a job whose
// first has completed) or wait held; every slot is taken, so a job of
// node1's waits for one. The tool refuses while node2 is alive, fenced or
// not; once node2 is gone, vdctl purgeschedd ends node2's steps on their
// machines, reports them to the central manager and mails their owner, and
// node1's jobs go on untouched.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_e2e::countOf;
using vd_e2e::submittedJob;
using vd_test::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A step that notes "<step id> <pid>" in `work`/marker and waits for
// `work`/`go`.
std::string holdScript(const std::string& work, const std::string& go) {
  return "#!/bin/sh\necho \"$VANDL_STEP_ID $$\" >> " + work + "/marker\n" + vd_e2e::waitForFile(work + "/" + go);
}

std::string jobFile(const std::string& name, const std::string& body) {
  return "# @ job_name = " + name + "\n# @ class = small\n# @ output = /dev/null\n# @ error = /dev/null\n" + body;
}

// The pids the marker notes for the steps of `job`.
std::vector<pid_t> pidsOf(const std::string& marker, const std::string& job) {
  std::vector<pid_t> pids;
  std::regex line("(^|\n)" + std::regex_replace(job, std::regex("\\."), "\\.") + "\\.[0-9]+ ([0-9]+)");
  for (auto it = std::sregex_iterator(marker.begin(), marker.end(), line); it != std::sregex_iterator(); ++it)
    pids.push_back(static_cast<pid_t>(std::stol((*it)[2])));
  return pids;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// The mails of `text` (as the capture program files them), those that
// hold `part`.
std::vector<std::string> mailsWith(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  size_t at = text.find("From: ");
  while (at != std::string::npos) {
    size_t next = text.find("\nFrom: ", at);
    std::string one = text.substr(at, next == std::string::npos ? std::string::npos : next + 1 - at);
    if (contains(one, part)) out.push_back(one);
    at = next == std::string::npos ? next : next + 1;
  }
  return out;
}

// A mail with its times masked.
std::string masked(const std::string& mail) {
  std::string m = std::regex_replace(mail, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}"),
                                     "<time>");
  return std::regex_replace(m, std::regex("Real Time: +[0-9]+ [0-9:]{8}"), "Real Time: <run time>");
}

class PurgeScheddRoadTest : public vd_test::TestUsersTest {};

TEST_F(PurgeScheddRoadTest, TheStepsOfAFailedFencedQueueDaemonArePurgedAndTheOthersGoOn) {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.startds = {1, 3};
  spec.schedds = {1, 2};
  spec.slots = 3;
  const std::string admin = vd_test::testUser(1).name;
  spec.config_extra = "VANDL_ADMIN = root " + admin + "\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");
  const std::string work = road.work();

  // node2's jobs: held running until `go`, each mailed always.
  std::string hold = road.write("hold.sh", holdScript(work, "go"), 0755);
  std::string pe = vd_test::copyForAnyUser(VD_TEST_PARALLEL_ENV, work + "/bin");
  road.write("on1.cmd", jobFile("on_node1", "# @ notification = always\n# @ requirements = (Machine == \"node1\")\n"
                                            "# @ executable = " + hold + "\n# @ queue\n"));
  road.write("on3.cmd", jobFile("on_node3", "# @ notification = always\n# @ requirements = (Machine == \"node3\")\n"
                                            "# @ executable = " + hold + "\n# @ queue\n"));
  road.write("par.cmd", jobFile("par", "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                       "# @ notification = always\n# @ executable = " + pe + "\n"
                                       "# @ arguments = " + hold + " " + c.commDir(1) + " " + c.commDir(3) + "\n"
                                       "# @ queue\n"));
  road.write("two.cmd", jobFile("two_steps", "# @ step_name = first\n# @ notification = always\n"
                                             "# @ requirements = (Machine == \"node1\")\n# @ executable = /bin/true\n"
                                             "# @ queue\n"
                                             "# @ step_name = second\n# @ dependency = (first == 0)\n"
                                             "# @ class = small\n# @ output = /dev/null\n# @ error = /dev/null\n"
                                             "# @ notification = always\n# @ requirements = (Machine == \"node1\")\n"
                                             "# @ executable = " + hold + "\n# @ queue\n"));
  road.write("held.cmd", jobFile("held", "# @ hold = user\n# @ notification = always\n# @ executable = " + hold +
                                             "\n# @ queue\n"));
  auto submit = [&](int machine, const char* file) {
    vd_test::CommandResult r = road.run(machine, 0, "vdsubmit", {file});
    std::string job = submittedJob(r);
    EXPECT_NE(job, "") << file << ": " << r.out << r.err;
    return job;
  };
  auto marked = [&](const std::string& stepId, size_t times) {
    return vd_test::waitUntil([&] { return countOf(TempDir::read(work + "/marker"), stepId + " ") >= times; }, 180);
  };
  const std::string on1 = submit(2, "on1.cmd"), on3 = submit(2, "on3.cmd"), par = submit(2, "par.cmd");
  ASSERT_TRUE(marked(on1 + ".0", 1) && marked(on3 + ".0", 1) && marked(par + ".0", 2))
      << TempDir::read(work + "/marker");
  const std::string two = submit(2, "two.cmd");
  ASSERT_TRUE(marked(two + ".1", 1)) << TempDir::read(work + "/marker");
  const std::string held = submit(2, "held.cmd");
  for (const std::string& j : {on1, on3, par, two, held}) ASSERT_EQ(j.compare(0, 6, "node2."), 0) << j;

  // node1's jobs: one runs on node3's last slot until `go1`; the other
  // waits for a slot.
  std::string hold1 = road.write("hold1.sh", holdScript(work, "go1"), 0755);
  std::string quick = road.write("quick.sh", "#!/bin/sh\necho \"$VANDL_STEP_ID $$\" >> " + work + "/marker\n", 0755);
  road.write("r1.cmd", jobFile("node1_running", "# @ notification = never\n# @ requirements = (Machine == \"node3\")\n"
                                                "# @ executable = " + hold1 + "\n# @ queue\n"));
  road.write("w1.cmd", jobFile("node1_waiting", "# @ notification = never\n# @ executable = " + quick + "\n# @ queue\n"));
  const std::string r1 = submit(1, "r1.cmd");
  ASSERT_TRUE(marked(r1 + ".0", 1)) << TempDir::read(work + "/marker");
  const std::string w1 = submit(1, "w1.cmd");
  ASSERT_EQ(w1.compare(0, 6, "node1."), 0) << w1;
  vd_test::CommandResult q = road.run(1, 0, "vdq", {w1});
  EXPECT_TRUE(std::regex_search(q.out, std::regex(std::regex_replace(w1, std::regex("\\."), "\\.") +
                                                  "\\.0 .* I "))) << q.out << q.err;

  const std::string marker = TempDir::read(work + "/marker");
  std::vector<pid_t> node2Steps;
  for (const std::string& j : {on1, on3, par, two}) {
    for (pid_t p : pidsOf(marker, j)) node2Steps.push_back(p);
  }
  ASSERT_EQ(node2Steps.size(), 5u) << marker;  // two tasks of `par`; step 0 of `two` has ended
  auto untouched = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (int i : {1, 3}) EXPECT_FALSE(contains(TempDir::read(c.logFile(i, "STARTD")), "StartdPurge")) << i;
    for (pid_t p : node2Steps) EXPECT_TRUE(alive(p)) << p;
  };

  // Fenced while node2's queue daemon is alive: refused, nothing sent.
  vd_test::ClusterOptions o = c.options();
  o.machine_extra[2] += "    schedd_fenced = true\n";
  c.rewrite(o);
  ASSERT_EQ(c.vdctl(1, {"reconfig"}), "");
  vd_test::CommandResult user = road.run(1, 0, "vdpurgeschedd", {"-h", "node2"});
  EXPECT_EQ(user.status, 16) << user.out << user.err;
  EXPECT_TRUE(contains(user.err, "3861-025 Only the Vandrel administrator is permitted to issue this command.")) << user.err;
  untouched("a user who is no administrator");
  vd_test::CommandResult notFenced = road.run(1, 1, "vdpurgeschedd", {"-h", "node1"});
  EXPECT_EQ(notFenced.status, 2) << notFenced.out << notFenced.err;
  EXPECT_TRUE(contains(notFenced.err, "Central Manager has not fenced off the target schedd (node1).\n"
                                      "Specify schedd_fenced = true in the admin file for the target schedd (node1).\n"
                                      "Reconfig the central manager and then retry this command.\n"))
      << notFenced.err;
  untouched("a queue daemon that is not fenced");
  // The reconfiguration may take a moment to reach the central manager.
  vd_test::CommandResult alive2;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        alive2 = road.run(1, 1, "vdpurgeschedd", {"-h", "node2"});
        return !contains(alive2.err, "has not fenced off");
      },
      60))
      << alive2.err;
  EXPECT_EQ(alive2.status, 2) << alive2.out << alive2.err;
  EXPECT_TRUE(contains(alive2.err, "vdpurgeschedd: The queue daemon of node2 still reports to the central manager; "
                                   "its jobs are not purged.\n"))
      << alive2.err;
  untouched("a queue daemon that still reports");

  // node2 fails: its master first, so that nothing restarts its queue
  // daemon, then the queue daemon.
  std::vector<pid_t> node2;
  for (const char* daemon : {"Vandl_master", "Vandl_schedd"}) {
    node2.push_back(c.daemonPid(2, daemon));
    ASSERT_GT(node2.back(), 0) << daemon;
  }
  for (pid_t pid : node2) kill(pid, SIGKILL);
  std::string ready;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        vd_test::ClusterProgram* p = c.start(1, VD_TEST_CLUSTER_READY, {"-m", "node1,node3", "-s", "node2"});
        if (p == nullptr || p->waitExit(60) == -1) return false;
        ready = TempDir::read(p->outputFile());
        return contains(ready, "node2 schedd Down");
      },
      120))
      << ready;

  vd_test::CommandResult purge = road.run(1, 1, "vdctl", {"-h", "node2", "purgeschedd"}, 300);
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  // The report: the steps in id order, each with its machines.
  std::map<std::string, std::vector<std::vector<std::string>>> nodes = {
      {on1 + ".0", {{"node1"}}},
      {on3 + ".0", {{"node3"}}},
      {par + ".0", {{"node1", "node3"}, {"node3", "node1"}}},
      {two + ".1", {{"node1"}}},
      {held + ".0", {{}}},
  };
  std::vector<std::string> ids;
  for (const auto& [id, m] : nodes) ids.push_back(id);
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
  std::set<std::string> reports;
  for (const std::vector<std::string>& parOrder : nodes[par + ".0"]) {
    std::string r = "\nThe following 5 job steps, which were scheduled from node2, were purged:\n";
    for (const std::string& id : ids) {
      const std::vector<std::string>& machines = id == par + ".0" ? parOrder : nodes[id][0];
      if (machines.empty()) {
        r += "\t" + id + "\n";
        continue;
      }
      r += "\t" + id + " was running on the following nodes:\n";
      for (const std::string& m : machines) r += "\t\t" + m + "\n";
    }
    reports.insert(r);
  }
  // vdctl notes the configuration's TIMER_SCALE on its own output first.
  std::string report = std::regex_replace(purge.out, std::regex("[^\n]*TIMER_SCALE is [0-9]+: [^\n]*\n"), "");
  EXPECT_EQ(reports.count(report), 1u) << purge.out << "\nstderr:\n" << purge.err;

  // node2's steps are gone from their machines and from the central
  // manager's machine and job answers.
  EXPECT_TRUE(vd_test::waitUntil(
      [&] { return std::none_of(node2Steps.begin(), node2Steps.end(), alive); }, 120));
  vd_test::VdPeerProcess query(c, 1, {"--verbose"});
  ASSERT_TRUE(query.ok());
  std::string classes;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        size_t before = query.lines().size();
        if (!query.command("send node1 9614 32 word 0x13000020 query:QueryFlags=1").empty()) return false;
        classes.clear();
        std::vector<std::string> all = query.lines();
        for (size_t i = before; i < all.size(); ++i) classes += all[i];
        return contains(classes, "\"run_classes\"") && !contains(classes, "\"node2.");
      },
      120))
      << classes;
  vd_test::CommandResult listing = road.run(1, 0, "vdq", {});
  EXPECT_FALSE(contains(listing.out, "node2.")) << listing.out;

  // One mail for each purged step, none for the step that had completed.
  std::vector<std::string> mails = mailsWith(road.mail(vd_test::testUser(0).name), "canceled by the Vandrel administrator");
  ASSERT_EQ(mails.size(), 5u) << road.mail(vd_test::testUser(0).name);
  std::map<std::string, std::string> byStep;
  for (const std::string& m : mails) {
    std::smatch s;
    ASSERT_TRUE(std::regex_search(m, s, std::regex("Job Step: ([^\n]+)\n"))) << m;
    byStep[s[1]] = masked(m);
  }
  auto golden = [&](const std::string& name, const std::string& id, const std::string& exe, const std::string& args,
                    bool started) {
    return "From: root\nTo: " + vd_test::testUser(0).name + "@node2\nSubject: " + name + "\n\n\nVandrel Job Step: " +
           id + "\n\tExecutable: " + exe + "\n\tExecutable arguments: " + args +
           "\nThis job step was dispatched to run 1 time(s).\nSubmitted at: <time>\n" +
           (started ? "Started at: <time>\n" : "") +
           "The job step was canceled by the Vandrel administrator at: <time>\n\nExited at: <time>\n"
           "               Real Time: <run time>\n\n";
  };
  EXPECT_EQ(byStep[on1 + ".0"], golden("on_node1", on1 + ".0", hold, "", true));
  EXPECT_EQ(byStep[on3 + ".0"], golden("on_node3", on3 + ".0", hold, "", true));
  EXPECT_EQ(byStep[par + ".0"],
            golden("par", par + ".0", pe, hold + " " + c.commDir(1) + " " + c.commDir(3), true));
  EXPECT_EQ(byStep[two + ".1"], golden("two_steps", two + ".1", hold, "", true));
  std::string heldMail = golden("held", held + ".0", hold, "", false);
  heldMail.replace(heldMail.find("run 1 time(s)"), 13, "run 0 time(s)");
  EXPECT_EQ(byStep[held + ".0"], heldMail);
  EXPECT_EQ(byStep.count(two + ".0"), 0u);

  // node1's jobs were never ordered and end as they would have: the
  // waiting one in a slot the purge freed.
  road.write("go1", "");
  EXPECT_EQ(road.eachEndedOnce(1, {r1, w1}), "");
  for (int i : {1, 3}) {
    std::string log = TempDir::read(c.logFile(i, "STARTD"));
    EXPECT_FALSE(contains(log, "StartdPurge of node1.")) << i;
  }

  // Run again: nothing is left to purge.
  vd_test::CommandResult again = road.run(1, 1, "vdctl", {"-h", "node2", "purgeschedd"}, 300);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out + again.err, "No jobs were found that were scheduled from node2.\n"))
      << again.out << again.err;
  road.write("go", "");
}

}  // namespace
