// The relays between whole clusters of one host: requests of vdtest1 of
// c1, which c2's user mapper maps to vdtest2, carried out in c2 by its
// inbound queue daemon's relays, and every answer back through c2n2 and
// c1n1 to the command on c1n2.
//
// The group: c1 {c1n1 the central manager, a queue daemon inbound and
// outbound for c2, a machine daemon; c1n2 a queue daemon and a machine
// daemon}; c2 {c2n1 the central manager (with a Sky Loom description) and
// the one machine daemon, one slot; c2n2, c2n3 inbound queue daemons,
// c2n2 also outbound}. The jobs of c2 are submitted on c2n3, so its queue
// daemon holds them: one of vdtest2 runs, held by its file, the others
// wait behind it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/e2e/road_group.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace vd_e2e {
namespace {

using vd_test::ClusterGroup;
using vd_test::CommandResult;
using vd_test::GroupMember;
using vd_test::TestCluster;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

const char kSentToCm[] = "The remote command has been sent to the central manager in cluster c2.\\n";
const char kBanner[] = "=================== Cluster c2 ====================================\n\n";

const char kSkyloom[] =
    "machine loom 2 1 1 4 4 4\n"
    "bp B00 0 0 0 0 P1 4\n"
    "bp B10 1 0 0 0\n"
    "partition P1 4 vdtest2 B00\n";

// The "object=" lines of a library client's output, and its status and
// count lines.
std::string objectsOf(const CommandResult& r) {
  std::string out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("object=", 0) == 0 || line.rfind("env=", 0) == 0 || line.rfind("status=", 0) == 0 ||
        line.rfind("count=", 0) == 0) {
      out += line + "\n";
    }
  }
  return out;
}

// objectsOf with the figures that move with every report of a machine
// daemon (free space and memory, load, paging, keyboard idle time, the
// report counts) blanked: on a loaded host a report lands between any two
// queries.
std::string steadyObjectsOf(const CommandResult& r) {
  static const std::regex kMoving(
      "(\"VD_Machine(Disk|Tmp|FreeRealMemory|SwapSpace|KeyboardIdle|LoadAvg|Pages[A-Za-z]*|Words)\":)"
      "(\\[[^\\]]*\\]|[^,}]*)");
  return std::regex_replace(objectsOf(r), kMoving, "$1_");
}

std::string reportOf(const CommandResult& r) {
  size_t at = r.out.find("report=");
  return at == std::string::npos ? "" : r.out.substr(at + 7);
}

class MulticlusterRelaysTest : public ::testing::Test {
 protected:
  void SetUp() override { VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers()); }

  void make(bool ssl) {
    std::ofstream(sky_.path() + "/loom") << kSkyloom;
    chmod(sky_.path().c_str(), 0755);
    RoadGroupMember c1{describedMember(2, {1}, {1}, 120), roadOf({1, 2}, {1, 2})};
    RoadGroupMember c2{describedMember(3, {2, 3}, {2}, 120), roadOf({1}, {2, 3}, 1)};
    c2.cluster.user_mapper = true;
    c2.cluster.options.admin_extra = "default: type = class\n    maxjobs = 9\nlong: type = class\n";
    c2.cluster.options.config_extra +=
        "SKYLOOM_ENABLED = true\nSKYLOOM_DESCRIPTION_FILE = " + sky_.path() + "/loom\n";
    c1.cluster.ssl = c2.cluster.ssl = ssl;
    group_ = std::make_unique<RoadGroup>(std::vector<RoadGroupMember>{c1, c2});
    ASSERT_EQ(group_->why(), "");
    // c2's queue daemons run BIN/vdq for another cluster's analysis: the
    // real one, or what the test asks of it.
    const std::string bin = group_->cluster(2).dir() + "/bin";
    ASSERT_EQ(vd_test::copyForAnyUser(VD_TEST_BIN_DIR "/vdq", work_.path()), work_.path() + "/vdq");
    const std::string mode = work_.path() + "/vdq-mode";
    std::ofstream(mode) << "real\n";
    chmod(work_.path().c_str(), 0755);
    chmod(mode.c_str(), 0644);
    // The cluster's bin/vdq is a hard link to the build's own program:
    // the wrapper replaces the name, never writes into the shared file.
    const std::string wrapper = bin + "/vdq.wrapper";
    std::ofstream(wrapper) << "#!/bin/sh\n"
                                   "case \"$(cat " << mode << ")\" in\n"
                                   "lines) seq -f 'analysis line %g' 1 20000;;\n"
                                   "sleep) echo partial; exec sleep 600;;\n"
                                   "*) exec " << work_.path() << "/vdq \"$@\";;\n"
                                   "esac\n";
    ASSERT_EQ(chmod(wrapper.c_str(), 0755), 0);
    ASSERT_EQ(rename(wrapper.c_str(), (bin + "/vdq").c_str()), 0) << strerror(errno);
    group_->group().mapUser(2, vd_test::testUser(0).name, vd_test::testUser(1).name + "\\n");
    ASSERT_EQ(group_->start(), "");
  }
  void vdqMode(const std::string& mode) { std::ofstream(work_.path() + "/vdq-mode") << mode << "\n"; }

  RoadCluster& c2() { return group_->road(2); }
  std::string log(int k, int i) { return TestCluster::read(group_->cluster(k).logFile(i, "SCHEDD")); }

  // A command of c1 as vdtest1 on c1n2.
  CommandResult onC1(const std::string& program, const std::vector<std::string>& args, double seconds = 180) {
    return group_->run(1, 2, kUser1, program, args, seconds);
  }
  // A helper program as vdtest1 on c1n2 (VD_CLUSTER_LIST=c2 with
  // `remote`), or as vdtest2 on machine i of c2.
  CommandResult helper(const char* path, const std::vector<std::string>& args, bool remote, int i = 2) {
    vd_test::CommandSpec spec;
    spec.args = args;
    int k = remote ? 1 : 2;
    const vd_test::TestUser& u = vd_test::testUser(remote ? kUser1 : kUser2);
    spec.uid = u.uid;
    spec.gid = u.gid;
    spec.cwd = group_->road(k).work();
    if (remote) spec.env = {"VD_CLUSTER_LIST=c2"};
    return vd_test::runCommand(group_->cluster(k), remote ? 2 : i, path, spec, 240);
  }
  ClientAnswer request(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"c2"};
    all.insert(all.end(), args.begin(), args.end());
    return parseClientAnswer(helper(VD_REMOTE_REQUEST_CLIENT, all, true));
  }
  // Submits `file` of c2's work() as `user` on c2n3: the job id.
  std::string submitOnC2n3(int user, const std::string& file) {
    CommandResult r = c2().run(3, user, "vdsubmit", {file});
    std::string job = submittedJob(r);
    EXPECT_NE(job, "") << r.out << r.err;
    return job;
  }

  void runTheTable();

  vd_test::TempDir sky_;
  vd_test::TempDir work_;
  std::unique_ptr<RoadGroup> group_;
};

void MulticlusterRelaysTest::runTheTable() {
  RoadCluster& road2 = c2();
  road2.write("run.cmd", oneStepJob("run", waitingScript(road2, "go")));
  road2.write("wait.cmd", oneStepJob("wait", waitingScript(road2, "go")));
  StepViews expected;
  const std::string running = submitOnC2n3(kUser2, "run.cmd") + ".0";
  expected[running] = runningView();
  ASSERT_EQ(waitForViews(road2, expected), "");
  const std::string b = submitOnC2n3(kUser2, "wait.cmd") + ".0";
  const std::string c = submitOnC2n3(kUser1, "wait.cmd") + ".0";
  const std::string d = submitOnC2n3(kUser2, "wait.cmd") + ".0";
  const std::string e = submitOnC2n3(kUser2, "wait.cmd") + ".0";
  for (const std::string& s : {b, c, d, e}) expected[s] = idleView();
  ASSERT_EQ(waitForViews(road2, expected), "");
  auto job = [](const std::string& step) { return step.substr(0, step.rfind('.')); };

  // ---- cancel: the verdict of c2's central manager for vdtest2 ----
  ClientAnswer a = request({"cancel", "fields=Steps=" + d});
  EXPECT_EQ(a.rc, "1") << a.all;
  EXPECT_EQ(a.messages, kSentToCm) << a.all;
  expected.erase(d);
  EXPECT_EQ(waitForViews(road2, expected), "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return has(road2.history(3), "step " + d + " Removed "); }, 120))
      << road2.history(3);
  EXPECT_EQ(countOf(road2.history(3), "job " + job(d) + " "), 1u) << road2.history(3);
  // vdtest1's job is not vdtest2's: refused, and nothing changes.
  a = request({"cancel", "fields=Steps=" + c});
  EXPECT_EQ(a.rc, "-1") << a.all;
  CommandResult r = onC1("vdcancel", {"-X", "c2", c});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out + r.err, "You are not authorized to issue this command.")) << r.out << r.err;

  // ---- hold and release, priority: the commands themselves ----
  const std::vector<RequestRow> rows = {
      {{kUser1, "vdhold", {"-X", "c2", b}, "vdhold: Hold command has been sent to the central manager.\n", 0},
       [&](StepViews& v) { v[b] = heldView("H"); }},
      {{kUser1, "vdhold", {"-X", "c2", "-r", b}, "vdhold: Hold command has been sent to the central manager.\n", 0},
       [&](StepViews& v) { v[b] = idleView(); }},
      {{kUser1, "vdprio", {"-X", "c2", "-p", "70", b}, "vdprio: Priority command has been sent to the central manager.\n", 0},
       [&](StepViews& v) { v[b] = idleView("70"); }},
  };
  for (const RequestRow& row : rows) {
    SCOPED_TRACE(rowText(row.command));
    r = onC1(row.command.program, row.command.args);
    EXPECT_EQ(r.out, row.command.out) << r.err;
    EXPECT_EQ(r.status, row.command.status) << r.err;
    row.change(expected);
    EXPECT_EQ(waitForViews(road2, expected), "");
  }
  // The queue daemon's own release of a move: no user's request sets it.
  a = request({"hold", "fields=HoldType=3;Steps=" + b});
  EXPECT_EQ(a.rc, "0") << a.all;
  EXPECT_EQ(waitForViews(road2, expected), "");

  // ---- modify ----
  r = helper(VD_LIBRARY_CLIENT, {"modify", "5", "acct77", e}, true);
  EXPECT_TRUE(has(r.out, "rc=0\n")) << r.out << r.err;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        return has(blockOf(road2.run(1, kRoot, "vdq", {"-l"}).out, e), "Account: acct77") &&
               has(blockOf(road2.run(1, kRoot, "vdq", {"-x", "-l"}).out, e), "Account: acct77");
      },
      120));
  // A running step's account is refused by the central manager: its code
  // and text come back in the lists, and the library prints them.
  r = helper(VD_LIBRARY_CLIENT, {"modify", "5", "acct77", running}, true);
  EXPECT_TRUE(has(r.out, "rc=-1\n")) << r.out << r.err;
  EXPECT_TRUE(has(reportOf(r), "vdmodify: step " + running + " is not in a state that allows the change.")) << r.out;
  EXPECT_TRUE(has(reportOf(r), "The remote command has been sent to the central manager in cluster c2.")) << r.out;

  // ---- checkpoint ----
  a = request({"ckpt", "target=c2n3", "fields=StepId=" + running + ";Wait=0"});
  EXPECT_EQ(a.rc, "0") << a.all;
  EXPECT_EQ(a.messages, "The remote command has been sent to the Schedd in cluster c2.\\n") << a.all;
  // Reported back: the start failure (the step is not enabled for
  // checkpointing) comes from c2n3 through c2n2 and c1n1.
  a = request({"ckpt", "target=c2n3", "fields=StepId=" + running + ";Wait=1"});
  EXPECT_EQ(a.type, "123") << a.all;
  EXPECT_EQ(a.rc, "0") << a.all;
  EXPECT_TRUE(has(a.record, "checkpointing is not enabled for the job step")) << a.all;
  EXPECT_TRUE(has(a.messages, "The remote Schedd c1n1 is returning a CkptUpdate to the local outbound Schedd.")) << a.all;
  EXPECT_TRUE(has(log(2, 2), "ScheddRemoteCkptUpdateInbound::do_command: " + running + " Received CkptUpdate"))
      << log(2, 2);

  // ---- jobs: the remote listings are the local ones ----
  const std::vector<std::vector<std::string>> listings = {
      {}, {"-u", vd_test::testUser(1).name}, {job(b), c}, {"-l"}, {"-l", b}};
  for (const std::vector<std::string>& args : listings) {
    std::string words;
    for (const std::string& w : args) words += " " + w;
    SCOPED_TRACE("vdq" + words);
    // -X takes every word after it as a cluster name.
    std::vector<std::string> remote = args;
    remote.insert(remote.end(), {"-X", "c2"});
    CommandResult there = onC1("vdq", remote);
    CommandResult here = road2.run(3, kUser2, "vdq", args);
    ASSERT_EQ(there.out.rfind(kBanner, 0), 0u) << there.out << there.err;
    EXPECT_EQ(there.out.substr(sizeof kBanner - 1), here.out);
    EXPECT_EQ(there.status, here.status) << there.err;
  }
  // The private fields: c2n3 hands them to the relaying daemon for vdtest2's
  // jobs only (vdpeer in c2n2's place reads its answer); the command of c1
  // gets none for any job.
  {
    vd_test::VdPeerProcess relay(group_->cluster(2), 2, {"--verbose"});
    ASSERT_TRUE(relay.ok());
    const vd_test::TestUser& u2 = vd_test::testUser(1);
    ASSERT_EQ(relay.command("send c2n3 9605 31 word 0x2200001F expect elems,eor expect-word 0x2100001F "
                            "ctxi:43:QueryFlags=1;UserName=" + u2.name + ";CmdUid=" + std::to_string(u2.uid) +
                            ";Route.OrigClusterName=c1;Route.RemoteClusterName=c2;Route.ReturnNonce=t"),
              "");
    std::string line = relay.waitLine({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 31)}, 60);
    EXPECT_TRUE(has(line, "\"job\":\"" + job(c) + "\"")) << line;
    size_t files = countOf(line, "\"VD_JobCommandFile\":\"#");
    EXPECT_EQ(files, 3u) << "vdtest2's three jobs, not vdtest1's: " << line;
  }
  r = helper(VD_LIBRARY_CLIENT, {"query", "jobs", "1", "c2n3"}, true);
  EXPECT_TRUE(has(r.out, "status=0\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, job(c))) << r.out;
  EXPECT_TRUE(has(r.out, "\"VD_JobCommandFile\":\"\"")) << r.out;
  EXPECT_FALSE(has(r.out, "\"VD_JobCommandFile\":\"#")) << r.out;

  // ---- the step analysis: c2's own vdq -s, and its bounds ----
  a = request({"query", "orig=31", "flags=0x1000", "steps=" + b});
  CommandResult analysis = road2.run(3, kUser2, "vdq", {"-s", b});
  // What vdq printed, the library's time-stamped start-up line aside.
  auto printed = [](const std::string& text) {
    return std::regex_replace(text, std::regex("[0-9/]+ [0-9:]+ TIMER_SCALE is .*?\\\\n"), "");
  };
  std::string oneLine;
  for (char ch : analysis.out + analysis.err) oneLine += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  EXPECT_EQ(a.rc, "0") << a.all;
  EXPECT_EQ(printed(a.messages), printed(oneLine)) << a.all;
  // The analysis itself ran there, not only vdq's start.
  EXPECT_TRUE(has(a.messages, "Job Step Id: " + b)) << a.all;
  size_t started = countOf(log(2, 2), "vdqsProcess: Invoking vdq");
  a = request({"query", "orig=31", "flags=0x1000", "steps=-x,c2n1.1;id"});
  EXPECT_TRUE(has(a.messages, "vdq: 3867-833 The ArgList creation returned the error 22 while creating the argument list "
                              "to process the remote vdq command: -x.")) << a.all;
  EXPECT_EQ(a.rc, "22") << a.all;
  a = request({"query", "orig=31", "flags=0x1000", "steps=" + b + ",c2n1.1;id"});
  EXPECT_TRUE(has(a.messages, "remote vdq command: c2n1.1;id.")) << a.all;
  EXPECT_EQ(countOf(log(2, 2), "vdqsProcess: Invoking vdq"), started) << "vdq was started";
  vdqMode("lines");
  a = request({"query", "orig=31", "flags=0x1000", "steps=" + b});
  EXPECT_EQ(countOf(a.messages, "analysis line "), 20000u);
  EXPECT_TRUE(has(a.messages, "analysis line 20000\\n")) << a.all.substr(0, 300);
  vdqMode("sleep");
  auto before = std::chrono::steady_clock::now();
  a = request({"query", "orig=31", "flags=0x1000", "steps=" + b});
  EXPECT_EQ(a.rc, "1") << a.all;
  EXPECT_EQ(a.messages, "partial\\nvdq: the analysis did not end within 20 seconds and was stopped.\\n") << a.all;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(120));
  vdqMode("real");

  // ---- machines, the cluster, classes, Sky Loom, the multicluster
  // description: the remote objects are the local ones, field by field ----
  for (const char* kind : {"machines", "cluster", "classes", "skyloom", "mclusters"}) {
    SCOPED_TRACE(kind);
    // The machines' other figures (a state, a slot taken) may still move
    // between two queries: the remote answer must equal a local one asked
    // just before or just after it.
    // The multicluster description is a queue daemon's answer, c2n2's.
    const std::vector<std::string> args = std::string(kind) == "mclusters"
                                              ? std::vector<std::string>{"query", kind, "1", "c2n2"}
                                              : std::vector<std::string>{"query", kind, "2"};
    CommandResult there, here;
    bool same = false;
    for (int tries = 0; tries < 10 && !same; ++tries) {
      here = helper(VD_LIBRARY_CLIENT, args, false);
      there = helper(VD_LIBRARY_CLIENT, args, true);
      same = steadyObjectsOf(there) == steadyObjectsOf(here) ||
             steadyObjectsOf(there) == steadyObjectsOf(here = helper(VD_LIBRARY_CLIENT, args, false));
    }
    EXPECT_TRUE(has(here.out, "status=0\n")) << here.out << here.err;
    EXPECT_EQ(steadyObjectsOf(there), steadyObjectsOf(here)) << there.out << there.err;
    if (std::string(kind) == "machines") {
      EXPECT_TRUE(has(there.out, "\"VD_MachineLoadAvg\":")) << "the moving figures travel too: " << there.out;
    }
    if (std::string(kind) == "classes") {
      EXPECT_FALSE(has(there.out, "\"VD_ClassName\":\"default\"")) << there.out;
      EXPECT_TRUE(has(there.out, "\"VD_ClassName\":\"long\"")) << there.out;
    }
  }

  // ---- without class stanzas: 3867-857 first, then the central
  // manager's classes ----
  vd_test::ClusterOptions o = group_->cluster(2).options();
  o.admin_extra = std::regex_replace(o.admin_extra, std::regex("[a-z]+: type = class\n(    [^\n]*\n)*"), "");
  // CLASS names a class too: c2n2 reads neither, its central manager keeps
  // its own configuration.
  o.config_extra = std::regex_replace(o.config_extra, std::regex("(^|\n)CLASS = [^\n]*"), "$1");
  group_->group().rewrite(2, o);
  size_t hups = countOf(log(2, 2), "SIGHUP occurred");
  ASSERT_EQ(group_->cluster(2).vdctl(2, {"reconfig"}), "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return countOf(log(2, 2), "SIGHUP occurred") > hups; }, 60));
  r = helper(VD_LIBRARY_CLIENT, {"query", "classes", "2"}, true);
  EXPECT_TRUE(has(r.out, "status=0\n")) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "\"VD_ClassName\":\"small\"")) << r.out;
  EXPECT_TRUE(has(reportOf(r), "3867-857 The remote Schedd failed to find the configuration in cluster c2.")) << r.out;

  // ---- the checkpoint's target stopped: four attempts, then 3861-839
  // naming it ----
  road2.write("go", "");
  ASSERT_EQ(group_->cluster(2).stopMachine(3), "");
  a = request({"ckpt", "target=c2n3", "fields=StepId=" + running + ";Wait=1"});
  EXPECT_EQ(a.rc, "-9") << a.all;
  EXPECT_EQ(a.messages, "CkptCmd: 3861-839 Request to checkpoint job step " + running +
                            " failed because the checkpoint order cannot be sent to the Schedd on node c2n3.\\n")
      << a.all;
  EXPECT_EQ(countOf(log(2, 2), running + " Unable to send checkpoint request."), 4u);

  // Every answer found its command waiting: none came after a final one.
  EXPECT_FALSE(has(log(1, 1), "Giving up the return data")) << log(1, 1);
  EXPECT_FALSE(has(log(1, 1), "The return data was refused")) << log(1, 1);
}

// The table of requests, by munge between the clusters.
TEST_F(MulticlusterRelaysTest, EveryRelayCarriesItsRequestOutAndTheAnswerBack) {
  make(false);
  runTheTable();
}

// The same table with SSL between the clusters.
TEST_F(MulticlusterRelaysTest, OverTlsEveryRelayCarriesItsRequestOutAndTheAnswerBack) {
  make(true);
  runTheTable();
}

// c2's central manager stopped: each relay gives up after its attempts,
// and every text arrives before the command stops waiting.
TEST_F(MulticlusterRelaysTest, WithTheCentralManagerStoppedEachRelayGivesUpInTime) {
  make(false);
  ASSERT_EQ(group_->cluster(2).stopMachine(1), "");
  auto before = std::chrono::steady_clock::now();
  ClientAnswer a = request({"cancel", "fields=Steps=c2n3.1.0"});
  EXPECT_EQ(a.rc, "-9") << a.all;
  EXPECT_EQ(a.messages, "RemoteCmd: 3867-849 The Schedd failed to send the remote command to the central manager in "
                        "cluster c2.\\n") << a.all;
  EXPECT_TRUE(has(log(2, 2), "(MUSTER)UserCmdOutbound: Tried to send remote request to CM 4 times. Giving up."));
  for (const char* orig : {"32", "18", "150"}) {
    SCOPED_TRACE(orig);
    a = request({"query", std::string("orig=") + orig});
    EXPECT_EQ(a.rc, "-9") << a.all;
    EXPECT_TRUE(has(a.messages, "3867-858 The remote Schedd tried to send the remote request to the central manager 6 "
                                "times. Giving up.")) << a.all;
  }
  a = request({"query", "orig=119"});
  EXPECT_EQ(a.rc, "-9") << a.all;
  EXPECT_TRUE(has(a.messages, "3867-858")) << a.all;
  a = request({"query", "orig=31"});
  EXPECT_LT(atoi(a.rc.c_str()), 0) << a.all;
  EXPECT_NE(a.rc, "") << a.all;
  // Well inside the commands' REMOTE_CMD_TIMEOUT of 120 s each.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(6 * 120));
}

}  // namespace
}  // namespace vd_e2e
