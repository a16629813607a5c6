// A job moved between whole clusters of one host: vdtest1 on c1n2 submits
// a two-step job in c1, where it waits Idle (c1 schedules only on
// request), and moves it to c2 with vdmovejob. c1n2 is no gateway, so the
// job is forwarded (138) to c1n1, which sends it (137) to c2n2; c2's
// confirmation reaches c1n1, whose 144 ends the move at c1n2: the job is
// cancelled there by "vandl" with one mail, and runs in c2 as the mapped
// user.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon, no gateway}; c2 {c2n1 the central manager and a machine daemon;
// c2n2, c2n3 inbound queue daemons, c2n2 also outbound}; c2's mapper maps
// vdtest1 to vdtest2.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/test_users.h"

namespace vd_e2e {
namespace {

using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class MulticlusterMoveTest : public ::testing::Test {
 protected:
  // `beforeStart` runs once the files are written; `members` may change
  // the members first.
  void startGroup(const std::function<void()>& beforeStart = nullptr,
                  const std::function<void(RoadGroupMember&, RoadGroupMember&)>& members = nullptr) {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    RoadGroupMember c1{describedMember(2, {1}, {1}, 120), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 120), roadOf({1}, {2, 3}, 2)};
    c2.cluster.user_mapper = true;
    // A job stays Idle until vdrunscheduler, in either cluster: what a
    // queue daemon holds of it can be read before it runs.
    c1.cluster.options.config_extra += "SCHEDULER_TYPE = API\n";
    c2.cluster.options.config_extra += "SCHEDULER_TYPE = API\n";
    if (members) members(c1, c2);
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2});
    ASSERT_EQ(group_->why(), "");
    group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
    if (beforeStart) beforeStart();
    ASSERT_EQ(group_->start(), "");
    RoadCluster& road = group_->road(1);
    road.write("marker", "", 0666);
    road.write("step.sh", "#!/bin/sh\nid -un >> " + road.work() + "/marker\n", 0755);
    std::string step = "# @ executable = " + road.work() +
                       "/step.sh\n# @ output = /dev/null\n# @ error = /dev/null\n# @ class = small\n# @ queue\n";
    road.write("job.cmd", "# @ job_name = moved\n" + step + step);
  }
  // What the library's job query reads of `step` from the central manager
  // ("cm") or the queue daemon ("schedd") of member k's machine i, one
  // "key value" line per field; "" when the step is not there.
  std::string view(int k, int i, const char* daemon, const std::string& step) {
    vd_test::CommandResult r = group_->road(k).runPath(i, -1, VD_E2E_STEP_VIEW_CLIENT, {daemon, step}, 60);
    return r.status == 0 ? r.out : std::string();
  }
  static std::string field(const std::string& view, const std::string& key) {
    size_t at = ("\n" + view).find("\n" + key + " ");
    if (at == std::string::npos) return "";
    size_t end = view.find('\n', at);
    return view.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
  }
  // Each step's word and state as c1n2's queue daemon holds them.
  std::vector<std::string> wordsAtHome(const std::string& id) {
    std::vector<std::string> words;
    for (const char* n : {".0", ".1"}) {
      std::string v = view(1, 2, "schedd", id + n);
      words.push_back(field(v, "flags") + " state " + field(v, "state"));
    }
    return words;
  }
  // Starts a negotiator cycle in member k.
  void runScheduler(int k) {
    vd_test::CommandResult r = group_->road(k).run(k == 1 ? 2 : 1, 0, "vdrunscheduler", {}, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  // Job `id` of c1n2 is in c1 as before its move (`before`, wordsAtHome):
  // no cluster record, Idle and not held at c1's central manager; c2
  // holds nothing of it; vdrunscheduler then runs it in c1, once.
  void backInC1AndRunsThere(const std::string& id, const std::vector<std::string>& before) {
    RoadCluster& c1 = group_->road(1);
    EXPECT_TRUE(vd_test::waitUntil([&] { return wordsAtHome(id) == before; }, 120)) << wordsAtHome(id)[0];
    for (const char* n : {".0", ".1"}) {
      std::string home = view(1, 2, "schedd", id + n);
      EXPECT_EQ(field(home, "cluster_record"), "0") << home;
      // The central manager's copy: Idle, its word as the home's.
      EXPECT_TRUE(vd_test::waitUntil(
          [&] {
            std::string cm = view(1, 2, "cm", id + n);
            return field(cm, "flags") == field(home, "flags") && field(cm, "state") == field(home, "state");
          },
          120))
          << view(1, 2, "cm", id + n) << home;
    }
    std::string q = c1.run(2, 0, "vdq", {}, 60).out;
    EXPECT_FALSE(has(q, "Hold")) << q;
    for (int i : {2, 3}) {
      EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(2).spoolFiles(i, "job0").empty(); }, 60)) << i;
      EXPECT_EQ(view(2, i, "schedd", id + ".0"), "") << i;
      EXPECT_FALSE(has(group_->road(2).history(i), "job " + id + " ")) << i;
    }
    c1.write("marker", "", 0666);
    runScheduler(1);
    ASSERT_TRUE(vd_test::waitUntil([&] { return has(c1.history(2), "job " + id + " "); }, 300))
        << c1.run(2, 0, "vdq", {"-l"}, 60).out << log(1, 2);
    EXPECT_EQ(countOf(c1.history(2), "job " + id + " "), 1u) << c1.history(2);
    EXPECT_TRUE(vd_test::waitUntil([&] { return countOf(marker(), "\n") == 2; }, 60)) << marker();
    EXPECT_EQ(marker(), vd_test::testUser(0).name + "\n" + vd_test::testUser(0).name + "\n");
  }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }
  std::string marker() { return TestCluster::read(group_->road(1).work() + "/marker"); }
  // The job id vdsubmit named ("c1nI.N").
  static std::string jobIdOf(const std::string& out) {
    std::smatch m;
    std::regex re("\"(c1n[12]\\.[0-9]+)\"");
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
  }
  // Submits job.cmd as vdtest1 on c1's machine `home`; its id once c1 lists
  // both its steps Idle.
  std::string submitIdle(int home) {
    RoadCluster& c1 = group_->road(1);
    vd_test::CommandResult s = c1.run(home, 0, "vdsubmit", {"job.cmd"}, 120);
    EXPECT_EQ(s.status, 0) << s.out << s.err;
    std::string id = jobIdOf(s.out);
    EXPECT_NE(id, "") << s.out;
    EXPECT_TRUE(vd_test::waitUntil([&] { return has(c1.run(home, 0, "vdq", {}, 60).out, id + ".1"); }, 60));
    return id;
  }
  vd_test::CommandResult move(int home, const std::string& id) {
    return group_->road(1).run(home, 0, "vdmovejob", {"-C", "c2", "-j", id}, 240);
  }
  // Moves a job of vdtest1 from c1's machine `home` and checks that it
  // ends in c2 alone.
  void movesOnce(int home) {
    std::string id = submitIdle(home);
    ASSERT_NE(id, "");
    movedOnce(home, id);
  }
  // The same for the Idle job `id`.
  void movedOnce(int home, const std::string& id);

  static std::string user0() { return vd_test::testUser(0).name; }
  // Takes the inbound hosts out of the cluster stanza `stanza` in
  // `cluster`'s administration file. "" or what was not found.
  static std::string dropInboundHosts(TestCluster& cluster, const std::string& stanza) {
    const std::string path = cluster.adminFile(), key = "inbound_hosts = ";
    std::string text = TestCluster::read(path);
    size_t at = text.find(stanza + ": type = cluster\n");
    size_t list = at == std::string::npos ? at : text.find(key, at);
    if (list == std::string::npos) return "no inbound hosts of " + stanza + " in:\n" + text;
    size_t begin = text.rfind('\n', list) + 1;
    text.erase(begin, text.find('\n', list) + 1 - begin);
    std::ofstream(path, std::ios::trunc) << text;
    return "";
  }

  std::unique_ptr<RoadGroup> group_;
};

// From c1n2 the move is forwarded to c1n1 (138), which sends it; from
// c1n1 it is sent directly and the relay's 144 finds the move ended.
TEST_F(MulticlusterMoveTest, AMovedJobLeavesC1AndRunsOnceInC2AsTheMappedUser) {
  for (int home : {2, 1}) {
    SCOPED_TRACE("c1n" + std::to_string(home));
    startGroup();
    ASSERT_NO_FATAL_FAILURE(movesOnce(home));
    group_.reset();
  }
}

void MulticlusterMoveTest::movedOnce(int home, const std::string& id) {
  RoadCluster& c1 = group_->road(1);
  std::vector<std::string> before;
  for (const char* n : {".0", ".1"}) before.push_back(field(view(1, home, "schedd", id + n), "flags"));
  vd_test::CommandResult r = move(home, id);
  ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, home) << log(1, 1) << log(2, 2);
  // Its three lines, on standard output alone, in this order; the home
  // named c1n1 once, and c1n1 did not name itself again.
  EXPECT_EQ(r.out, "Job " + id + " assigned to local outbound Schedd c1n1.\n"
                   "Job " + id + " assigned to remote inbound Schedd c2n2.\n"
                   "Job " + id + " has been submitted to cluster \"c2\"\n")
      << r.out;
  EXPECT_FALSE(has(r.err, "Job " + id)) << r.err;
  if (home == 2) {
    EXPECT_TRUE(has(log(1, 2), "ForwardRemoteJobOutboundTransaction: Job " + id + " queued to Schedd c1n1."));
  } else {
    EXPECT_FALSE(has(log(1, 1), "ForwardRemoteJobOutboundTransaction: Job " + id)) << log(1, 1);
  }
  EXPECT_TRUE(has(log(1, 1), "SubmitRemoteJobOutboundTransaction: Sending job " + id + " to remote Schedd c2n2."));
  EXPECT_TRUE(has(log(2, 2), "RemoteJobInboundTransaction: Receiving remote job from c1n1."));

  // In c2 each step has the word it had in c1, without the move's mark,
  // and the job no move under way.
  RoadCluster& c2 = group_->road(2);
  for (int i = 0; i < 2; ++i) {
    std::string step = id + "." + std::to_string(i);
    std::string there;
    EXPECT_TRUE(vd_test::waitUntil([&] { return !(there = view(2, 2, "schedd", step)).empty(); }, 60)) << step;
    EXPECT_EQ(field(there, "flags"), before[i]) << there;
    EXPECT_EQ(field(there, "move_flag"), "0") << there;
  }
  // It runs in c2, both steps, as the mapped user, in one history record.
  runScheduler(2);
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(c2.history(2), "job " + id + " "); }, 300)) << log(2, 2) << marker();
  std::string there = c2.history(2);
  EXPECT_EQ(countOf(there, "job " + id + " "), 1u) << there;
  EXPECT_TRUE(has(there, "job " + id + " owner " + vd_test::testUser(1).name)) << there;
  EXPECT_TRUE(vd_test::waitUntil([&] { return countOf(marker(), "\n") == 2; }, 60)) << marker();
  EXPECT_EQ(marker(), vd_test::testUser(1).name + "\n" + vd_test::testUser(1).name + "\n");

  // Gone from c1: cancelled at its home, never dispatched, one mail.
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(c1.history(home), "job " + id + " "); }, 120)) << log(1, home);
  std::string left = c1.history(home);
  EXPECT_EQ(countOf(left, "job " + id + " "), 1u) << left;
  EXPECT_EQ(countOf(left, " Removed code"), 2u) << left;
  EXPECT_FALSE(has(left, "machines c1")) << left;
  for (int i : {1, 2}) {
    EXPECT_TRUE(vd_test::waitUntil([&] { return c1.spoolFiles(i, "job0").empty(); }, 60)) << i;
  }
  EXPECT_FALSE(has(c1.run(home, 0, "vdq", {}, 60).out, id + ".0"));
  std::string mail;
  ASSERT_TRUE(vd_test::waitUntil(
      [&] {
        mail = c1.mail(vd_test::testUser(0).name);
        return has(mail, "Your job has been moved to cluster c2.");
      },
      60))
      << mail;
  EXPECT_TRUE(has(mail, "\nVandrel Job step: " + id + "\nYour job has been moved to cluster c2.\n"
                        "The job will be cancelled on cluster c1.\n"))
      << mail;
  // The move's mail alone: the cancel sends no removal mail.
  EXPECT_EQ(countOf(mail, "Your job has been moved"), 1u) << mail;
  EXPECT_FALSE(has(mail, "was canceled")) << mail;
}

TEST_F(MulticlusterMoveTest, TheSameMoveOverTls) {
  startGroup(nullptr, [](RoadGroupMember& c1, RoadGroupMember& c2) { c1.cluster.ssl = c2.cluster.ssl = true; });
  movesOnce(2);
}

// Each refusal of a move reaches vdmovejob, which ends 1 with its text;
// the job stays c1n2's as it was and runs there on request. A drained
// c2n2 refuses, c2n3 is never tried, and once c2n2 resumes the same job
// moves: the first move left no mark behind.
TEST_F(MulticlusterMoveTest, AFailedMoveLeavesTheJobInC1AsItWas) {
  const struct {
    const char* what;
    std::function<void(RoadGroupMember&, RoadGroupMember&)> members;
    std::function<void()> beforeStart;
    std::function<void()> afterStart;
    const char* text;
  } kRows[] = {
      {"c2's mapper refusing vdtest1", nullptr, nullptr,
       [&] { group_->group().mapUser(2, user0(), "", "exit 3"); }, "3867-831"},
      {"the job's class excluded in c2",
       [](RoadGroupMember&, RoadGroupMember& c2) { c2.cluster.stanza_extra += "    exclude_classes = small\n"; },
       nullptr, nullptr, "The class \"small\" is excluded from cluster \"c2\"."},
      {"c1's copy of c2's stanza naming no inbound host", nullptr,
       [&] { ASSERT_EQ(dropInboundHosts(group_->cluster(1), "c2"), ""); }, nullptr,
       "No queue daemons are configured for cluster \"c2\"."},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.what);
    startGroup(row.beforeStart, row.members);
    if (row.afterStart) row.afterStart();
    std::string id = submitIdle(2);
    ASSERT_NE(id, "");
    std::vector<std::string> before = wordsAtHome(id);
    vd_test::CommandResult r = move(2, id);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, row.text)) << r.out << r.err << log(1, 1) << log(2, 2);
    EXPECT_FALSE(has(r.out + r.err, "has been submitted to cluster")) << r.out;
    backInC1AndRunsThere(id, before);
    group_.reset();
  }

  startGroup();
  ASSERT_EQ(group_->cluster(2).vdctl(2, {"drain", "schedd"}), "");
  std::string id = submitIdle(2);
  ASSERT_NE(id, "");
  std::vector<std::string> before = wordsAtHome(id);
  vd_test::CommandResult r = move(2, id);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "3867-844 The selected inbound Schedd c2n2 is in the drained state.")) << r.out << r.err;
  EXPECT_FALSE(has(log(2, 3), "Receiving remote job")) << log(2, 3);
  EXPECT_TRUE(vd_test::waitUntil([&] { return wordsAtHome(id) == before; }, 120)) << wordsAtHome(id)[0];
  EXPECT_TRUE(vd_test::waitUntil([&] { return !has(group_->road(1).run(2, 0, "vdq", {}, 60).out, "Hold"); }, 120));
  ASSERT_EQ(group_->cluster(2).vdctl(2, {"resume", "schedd"}), "");
  movedOnce(2, id);
  EXPECT_FALSE(has(log(1, 2), "3861-388")) << log(1, 2);
}

// c1's copy of c2's stanza names c1n1 first among c2's inbound hosts: a
// moved job never joins c1n1's queue. The move fails at c1n1 before the
// hand-over, and its home undoes the marks: the job stays c1n2's.
TEST_F(MulticlusterMoveTest, AMoveNeverEndsInAQueueOfTheClusterItLeaves) {
  startGroup([&] { ASSERT_EQ(putInboundFirst(group_->cluster(1), "c2", "c1n1"), ""); });
  std::string id = submitIdle(2);
  ASSERT_NE(id, "");
  std::vector<std::string> before = wordsAtHome(id);
  vd_test::CommandResult r = move(2, id);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "vdmovejob: 3861-374 Error occured processing remote job " + id + ".")) << r.out << r.err
                                                                                                 << log(1, 1);
  EXPECT_FALSE(has(r.out + r.err, "has been submitted to cluster")) << r.out;
  EXPECT_FALSE(has(log(2, 2), "Receiving remote job")) << log(2, 2);
  EXPECT_TRUE(has(log(1, 2), "Remove job failed for job " + id + ". The job will be released from hold.")) << log(1, 2);
  // c1n1 keeps nothing of it; back at its home it runs there.
  EXPECT_TRUE(vd_test::waitUntil([&] { return group_->road(1).spoolFiles(1, "job0").empty(); }, 60));
  EXPECT_FALSE(has(group_->road(1).history(1), "job " + id + " "));
  backInC1AndRunsThere(id, before);
}

// A job of vdtest1 submitted on c2n3 for c1 waits at c1n1; vdtest1 on
// c1n2 moves it back: the answers come to the command in c1, not to the
// job's submitting cluster, and the move's mail reaches its owner in c2.
TEST_F(MulticlusterMoveTest, AJobFromC2MovedBackIsAnsweredInC1AndRunsOnceInC2) {
  startGroup();
  RoadCluster& c1 = group_->road(1);
  RoadCluster& c2 = group_->road(2);
  c2.write("job.cmd", TestCluster::read(c1.work() + "/job.cmd"));
  vd_test::CommandResult s = c2.run(3, 0, "vdsubmit", {"-X", "c1", "job.cmd"}, 240);
  ASSERT_EQ(s.status, 0) << s.out << s.err << log(2, 3) << log(2, 2) << log(1, 1);
  std::smatch m;
  std::string out = s.out;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\"(c2n3\\.[0-9]+)\""))) << s.out;
  std::string id = m[1].str();
  ASSERT_TRUE(vd_test::waitUntil([&] { return !view(1, 1, "schedd", id + ".0").empty(); }, 120)) << log(1, 1);
  vd_test::CommandResult r = move(2, id);
  ASSERT_EQ(r.status, 0) << r.out << r.err << log(1, 1) << log(2, 2);
  EXPECT_TRUE(has(r.out, "Job " + id + " has been submitted to cluster \"c2\"")) << r.out;
  EXPECT_TRUE(has(log(1, 1), "SubmitRemoteJobOutboundTransaction: Sending job " + id + " to remote Schedd c2n2."));
  // Its submitting cluster and user are still c2's.
  std::string there;
  ASSERT_TRUE(vd_test::waitUntil([&] { return !(there = view(2, 2, "schedd", id + ".0")).empty(); }, 60));
  EXPECT_EQ(field(there, "submitting_cluster"), "c2") << there;
  EXPECT_EQ(field(there, "submitting_user"), user0()) << there;
  EXPECT_EQ(field(there, "move_flag"), "0") << there;
  runScheduler(2);
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(c2.history(2), "job " + id + " "); }, 300)) << log(2, 2);
  EXPECT_EQ(countOf(c2.history(2), "job " + id + " "), 1u) << c2.history(2);
  EXPECT_TRUE(vd_test::waitUntil([&] { return countOf(marker(), "\n") == 2; }, 60)) << marker();
  // Cancelled at c1n1, never run in c1.
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(c1.history(1), "job " + id + " "); }, 120)) << log(1, 1);
  EXPECT_EQ(countOf(c1.history(1), " Removed code"), 2u) << c1.history(1);
  EXPECT_FALSE(has(c1.history(1), "machines c1")) << c1.history(1);
  // The move's mail, in c2's capture, by way of c1n1's 139 to c2n2.
  std::string mail;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        mail = c2.mail(user0());
        return has(mail, "Your job has been moved to cluster c2.");
      },
      60))
      << mail << log(1, 1);
  EXPECT_EQ(countOf(mail, "Your job has been moved"), 1u) << mail;
  EXPECT_TRUE(has(log(2, 2), "RemoteMailInboundTransaction: Receiving RemoteMailCmd.")) << log(2, 2);
  EXPECT_FALSE(has(c1.mail(user0()), "Your job has been moved")) << c1.mail(user0());
}

}  // namespace
}  // namespace vd_e2e
