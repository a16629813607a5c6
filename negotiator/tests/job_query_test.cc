// The job query the central manager answers from its job table: the real
// Vandl_negotiator on node1; vdpeer as the queue daemons of node2 and
// node3 sending their jobs, then asking as a query client; the library's
// own query object; and the real vdq listing what the real queue daemon
// announced after vdsubmit.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "negotiator/tests/job_cluster.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/job.h"
#include "vdapi/model/schedule_records.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/wire_limits.h"

namespace vd_test {
namespace {

const char kNegotiator[] = VD_TEST_BIN_DIR "/Vandl_negotiator";
const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
const std::string kVdq = std::string(VD_TEST_BIN_DIR) + "/vdq";
const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";

// The 29 attributes of the standard listing.
const int kStandardFields[] = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004,
                               42003, 40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086,
                               40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065};

std::vector<std::string> idsOf(const std::vector<std::string>& steps) {
  std::vector<std::string> ids;
  for (const std::string& s : steps) ids.push_back(s.substr(0, s.find(' ')));
  return ids;
}

using JobQueryTest = JobClusterTest;

const char kShort[] = "# @ class = short\n";
const char kLong[] = "# @ class = long\n";

// Three jobs of two queue daemons and two owners: every selection flag
// alone and combined selects the steps the rules say, in queue daemon and
// job number order; nothing selected is the ending integer alone.
TEST_F(JobQueryTest, SelectionsAndFiltersChooseTheSteps) {
  startCluster();
  ASSERT_EQ(arrive(*qd2_, "node2", 13, {kShort, kLong}, ";owner=vdtest2;res=,node2.5.r"), "");
  ASSERT_EQ(arrive(*qd2_, "node2", 12, {kShort, kShort}, ";owner=vdtest1"), "");
  ASSERT_EQ(arrive(*qd3_, "node3", 7, {kLong}, ";owner=vdtest1"), "");

  using Ids = std::vector<std::string>;
  const struct {
    std::string pairs;
    Ids want;
  } kCases[] = {
      {"QueryFlags=1", {"node2.12.0", "node2.12.1", "node2.13.0", "node2.13.1", "node3.7.0"}},
      {"QueryFlags=2;Jobs=node2.12", {"node2.12.0", "node2.12.1"}},
      {"QueryFlags=4;Steps=node2.13.0", {"node2.13.0"}},
      {"QueryFlags=6;Jobs=node2.12;Steps=node2.13.0", {"node2.12.0", "node2.12.1", "node2.13.0"}},
      {"QueryFlags=8;Users=vdtest1", {"node2.12.0", "node2.12.1", "node3.7.0"}},
      {"QueryFlags=32;Classes=long", {"node2.13.1", "node3.7.0"}},
      {"QueryFlags=64;Hosts=node3", {"node3.7.0"}},
      {"QueryFlags=2048;Reservations=node2.5.r", {"node2.13.1"}},
      {"QueryFlags=72;Users=vdtest1;Hosts=node2", {"node2.12.0", "node2.12.1"}},
      {"QueryFlags=40;Users=vdtest2;Classes=short", {"node2.13.0"}},
      {"QueryFlags=10;Jobs=node2.13;Users=vdtest1", {}},
      {"QueryFlags=34;Jobs=node2.13;Classes=long", {"node2.13.1"}},
      {"QueryFlags=4;Steps=node2.99.0", {}},
      {"QueryFlags=2;Jobs=node9.1", {}},
      {"QueryFlags=0", {}},
      {"QueryFlags=4096;Steps=node2.12.0", {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(idsOf(query(c.pairs)), c.want) << c.pairs;
  }
}

// A waiting step shows why: an Idle step whose start date lies ahead is
// Deferred; one whose dependency is not met yet is Not Queued with
// DEPENDENT_STEP; the queue daemon's own flag word is kept beside them.
TEST_F(JobQueryTest, WaitingStepsShowTheCentralManagersView) {
  startCluster();
  char date[64];
  time_t later = time(nullptr) + 86400 * 2;
  strftime(date, sizeof date, "%m/%d/%Y %H:%M", localtime(&later));
  ASSERT_EQ(arrive(*qd2_, "node2", 20, {std::string(kShort) + "# @ startdate = " + date + "\n"}, ";flags=16"), "");
  ASSERT_EQ(arrive(*qd2_, "node2", 21,
                   {std::string(kShort) + "# @ step_name = first\n",
                    std::string(kShort) + "# @ step_name = second\n# @ dependency = (first == 0)\n"}),
            "");
  std::string dep = std::to_string(DEPENDENT_STEP);
  std::vector<std::string> got;
  // The cycle that judges the dependency follows the arrival.
  for (int i = 0; i < 100; ++i) {
    got = query("QueryFlags=1");
    if (got.size() == 3 && got[2] == "node2.21.1 " + std::to_string(STATE_NOT_QUEUED) + " " + dep) break;
    usleep(100000);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"node2.20.0 " + std::to_string(STATE_DEFERRED) + " 16", "node2.21.0 0 0",
                                           "node2.21.1 " + std::to_string(STATE_NOT_QUEUED) + " " + dep}));
}

// Through the library's query object: a field list brings those fields
// and the keys only; data selection 147 the ids and the queue daemon; no
// list everything; an id nobody holds is status -6.
TEST_F(JobQueryTest, TheLibrarysQueryGetsTheFieldsItAsksFor) {
  startCluster();
  ASSERT_EQ(arrive(*qd2_, "node2", 12,
                   {std::string(kShort) + "# @ step_name = first\n",
                    std::string(kLong) + "# @ step_name = second\n# @ dependency = (first == 0)\n"},
                   ";owner=vdtest1"),
            "");
  ASSERT_EQ(cluster_->useAs(1), "");
  vd::installPeerAuthentication();

  auto second = [](Job* j) -> JobStep* {
    UiLink<JobStep>* at = nullptr;
    JobStep* s = j->firstStep(at);
    return s != nullptr ? j->nextStep(at) : nullptr;
  };
  {
    VdQueryJobs q;
    ASSERT_EQ(q.setRequest(QUERY_JOBID, std::vector<char*>{const_cast<char*>("node2.12"), nullptr}.data(), 0, 0), 0);
    int n = 0, status = 0;
    auto* j = dynamic_cast<Job*>(q.getObjs(2, "node1", &n, &status));
    ASSERT_NE(j, nullptr) << status;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(j->id(), "node2.12");
    ASSERT_NE(j->credential(), nullptr);
    EXPECT_EQ(j->credential()->userName(), "vdtest1");
    ASSERT_NE(second(j), nullptr);
    EXPECT_NE(second(j)->dependency(), "");
    EXPECT_EQ(second(j)->jobClass(), "long");
  }
  {
    VdQueryJobs q;
    ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    for (int f : kStandardFields) q.addField(static_cast<VD_Specification>(f));
    int n = 0, status = 0;
    auto* j = dynamic_cast<Job*>(q.getObjs(2, "node1", &n, &status));
    ASSERT_NE(j, nullptr) << status;
    EXPECT_EQ(j->scheddHost(), "node2");
    ASSERT_NE(j->credential(), nullptr);
    EXPECT_EQ(j->credential()->userName(), "vdtest1");
    ASSERT_NE(second(j), nullptr);
    EXPECT_EQ(second(j)->id(), "node2.12.1");
    EXPECT_EQ(second(j)->jobClass(), "long");
    EXPECT_EQ(second(j)->dependency(), "");  // not one of the 29
  }
  {
    VdQueryJobs q;
    ASSERT_EQ(q.setRequest(QUERY_ALL, nullptr, 0, 0), 0);
    q.setDataSelection(147);
    int n = 0, status = 0;
    auto* j = dynamic_cast<Job*>(q.getObjs(2, "node1", &n, &status));
    ASSERT_NE(j, nullptr) << status;
    EXPECT_EQ(j->id(), "node2.12");
    EXPECT_EQ(j->scheddHost(), "node2");
    if (j->credential() != nullptr) {
      EXPECT_EQ(j->credential()->userName(), "");
    }
    ASSERT_NE(second(j), nullptr);
    EXPECT_EQ(second(j)->id(), "node2.12.1");
    EXPECT_EQ(second(j)->jobClass(), "");
  }
  {
    VdQueryJobs q;
    ASSERT_EQ(q.setRequest(QUERY_STEPID, std::vector<char*>{const_cast<char*>("node2.77.0"), nullptr}.data(), 0, 0), 0);
    int n = 0, status = 0;
    EXPECT_EQ(q.getObjs(2, "node1", &n, &status), nullptr);
    EXPECT_EQ(status, -6);
    EXPECT_EQ(n, 0);
  }
}

// With bit 0x1 of the request word each waiting step carries the reason
// its last cycle gave it; without the bit, and for a step with no
// reason, no schedule result travels.
TEST_F(JobQueryTest, TheRequestWordBringsEachWaitingStepsReason) {
  startCluster();
  ASSERT_EQ(arrive(*qd2_, "node2", 30,
                   {std::string(kShort) + "# @ step_name = first\n",
                    std::string(kShort) + "# @ step_name = second\n# @ dependency = (first == 0)\n"}),
            "");
  ASSERT_EQ(cluster_->useAs(1), "");
  vd::installPeerAuthentication();
  // Each step's report, "-" for none.
  auto reports = [](bool asked) {
    VdQueryJobs q;
    q.setRequest(QUERY_JOBID, std::vector<char*>{const_cast<char*>("node2.30"), nullptr}.data(), 0, 0);
    if (asked) q.setRequestWord(QueryParms::kRequestScheduleResult);
    int n = 0, status = 0;
    auto* j = dynamic_cast<Job*>(q.getObjs(2, "node1", &n, &status));
    std::vector<std::string> out;
    UiLink<JobStep>* at = nullptr;
    for (JobStep* s = j != nullptr ? j->firstStep(at) : nullptr; s != nullptr; s = j->nextStep(at))
      out.push_back(s->scheduleResult() != nullptr ? s->scheduleResult()->getReport().c_str() : "-");
    return out;
  };
  const std::vector<std::string> want = {
      "The central manager does not start this job step: the machine takes no work.",
      "The central manager does not start this job step: its dependency is not met yet."};
  std::vector<std::string> got;
  // The first cycle follows the arrival.
  for (int i = 0; i < 100 && (got = reports(true)) != want; ++i) usleep(100000);
  EXPECT_EQ(got, want);
  EXPECT_EQ(reports(false), (std::vector<std::string>{"-", "-"}));
}

// A body that is not a query closes the connection; the daemon answers
// the next query as before.
TEST_F(JobQueryTest, ABodyThatIsNoQueryIsRefusedAndChangesNothing) {
  startCluster();
  ASSERT_EQ(arrive(*qd2_, "node2", 12, {kShort}), "");
  asker_ = peer(4);
  // The connection closes: vdpeer reads no answer.
  asker_->command("send node1 9614 31 word 0x1300001F expect elems,eor expect-word 0x3100001F ielem:5");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "job query: the request holds a IntegerElement, not a query record"),
            "");
  EXPECT_EQ(idsOf(query("QueryFlags=1")), std::vector<std::string>{"node2.12.0"});
}

// A job another queue daemon numbered (one received from another cluster)
// is the central manager's from the queue daemon that holds it: it arrives
// from its holder, is listed under its own id, and names its holder; a
// queue daemon that is neither the job's holder nor, without one, its id's
// host is refused.
TEST_F(JobQueryTest, AJobIsTakenFromTheQueueDaemonThatHoldsIt) {
  startCluster();
  ASSERT_EQ(arrive(*qd2_, "c1n2", 5, {kShort}, ";holder=node2"), "");
  EXPECT_EQ(qd3_->command("send node1 9614 7 word 0x23000007 job:" + jobFile({kShort}) +
                          ";host=node2;number=6 end"),
            "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "sent job node2.6 of the queue daemon of node2; it is refused."),
            "");
  EXPECT_EQ(qd2_->command("send node1 9614 7 word 0x23000007 job:" + jobFile({kShort}) +
                          ";host=node2;number=7;holder=node3 end"),
            "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "sent job node2.7 of the queue daemon of node3; it is refused."),
            "");
  EXPECT_EQ(idsOf(query("QueryFlags=1")), std::vector<std::string>{"c1n2.5.0"});
}

// A query record whose step list counts one past the wire bound: the
// body is refused as it is read, and the next query is answered as before.
TEST_F(JobQueryTest, AListPastTheWireBoundIsRefusedAndChangesNothing) {
  startCluster();
  ASSERT_EQ(arrive(*qd2_, "node2", 12, {kShort}), "");
  // The record of a query for one step, its list's count raised.
  QueryParms q;
  q.setQueryFlags(4);
  q.stepList().insert(string("node2.12.0"));
  datum d = {nullptr, 0};
  VdBufferStream b(&d);
  b.setRouteWord(0x1300001F);
  b.encode();
  Element* e = &q;
  ASSERT_TRUE(b.route(e));
  std::string bytes(b.bytes().begin(), b.bytes().end());
  const std::string one("\0\0\0\x18\0\0\0\x01\0\0\0\x0a", 12);  // a string vector of one 10-byte id
  size_t at = bytes.find(one);
  ASSERT_NE(at, std::string::npos);
  uint32_t past = htonl(static_cast<uint32_t>(vd::MAX_WIRE_COUNT) + 1);
  bytes.replace(at + 4, 4, reinterpret_cast<const char*>(&past), 4);
  std::string hex;
  for (unsigned char c : bytes) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  asker_ = peer(4);
  asker_->command("send node1 9614 31 word 0x1300001F expect elems,eor expect-word 0x3100001F raw:" + hex);
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "job query: the request is not a query record"), "");
  EXPECT_EQ(idsOf(query("QueryFlags=1")), std::vector<std::string>{"node2.12.0"});
}

// A reader that stops reading a large answer holds up nothing: the model
// lock is free once the answer is encoded, so meanwhile a job arrives and
// another query lists it. When the reader leaves, the answer's end is
// logged and the next query is answered whole.
TEST_F(JobQueryTest, AReaderThatStopsReadingHoldsUpNothing) {
  // The held answer waits on the stream's time-out: long, so that only
  // the reader's leaving ends it.
  config_more_ = "STREAM_TIMEOUT = 120\n";
  startCluster();
  // Whole jobs of many steps: tens of MiB, far more than a connection's
  // buffers hold.
  constexpr int kWideJobs = 30;
  const std::vector<std::string> wide(300, kShort);
  for (int n = 1; n <= kWideJobs; ++n) ASSERT_EQ(arrive(*qd2_, "node2", n, wide), "");
  asker_ = peer(4);
  ASSERT_EQ(asker_->command("send node1 9614 31 word 0x1300001F hold 8 timeout 60 query:QueryFlags=1"), "");
  std::string why;
  std::string held = asker_->waitLine({jsonField("dir", "out"), jsonField("code", 31) + ","}, 60, 1, &why);
  ASSERT_NE(held.find("{\"held\":8}"), std::string::npos) << held << why;

  ASSERT_EQ(arrive(*qd2_, "node2", 99, {kLong}), "");
  EXPECT_EQ(idsOf(query("QueryFlags=2;Jobs=node2.99")), std::vector<std::string>{"node2.99.0"});
  const std::string cut = "job query: the answer could not be written after " + std::to_string(kWideJobs) +
                          " jobs were encoded";
  EXPECT_EQ(TestCluster::read(cluster_->logFile(1, "NEGOTIATOR")).find(cut), std::string::npos)
      << "the held answer ended before the reader left";

  ASSERT_EQ(asker_->command("release"), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", cut, 60), "");
  EXPECT_EQ(idsOf(query("QueryFlags=4;Steps=node2.1.299")), std::vector<std::string>{"node2.1.299"});
}

// The whole road of a listing: vdsubmit as vdtest1 to the real queue
// daemon, which announces the job to the real central manager; vdq's
// standard listing and its long listing show it from the central manager.
class JobQueryRoadTest : public TestUsersTest {
 protected:
  void TearDown() override {
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }
  CommandSpec asUser(std::vector<std::string> args) {
    const TestUser& u = testUser(0);
    CommandSpec s;
    s.args = std::move(args);
    s.uid = u.uid;
    s.gid = u.gid;
    s.cwd = work_.path();
    s.env = {"TMPDIR=" + work_.path()};
    return s;
  }
  TempDir work_;
};

TEST_F(JobQueryRoadTest, VdqListsWhatTheQueueDaemonAnnounced) {
  ClusterOptions o = ClusterOptions::of(2);
  o.machine_extra[2] = "    schedd_host = true\n";
  o.debug = "D_FULLDEBUG D_NEGOTIATE";
  o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nNEGOTIATOR_INTERVAL = 0\nCM_STARTUP_SETTLE = 5\n";
  TestCluster cluster(o);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  chmod(work_.path().c_str(), 0755);
  // The central manager first: the queue daemon's first report then
  // reaches it, so the queue daemon is not Down for it.
  ASSERT_NE(cluster.startDaemon(1, kNegotiator), nullptr);
  ASSERT_EQ(cluster.waitForLog(1, "NEGOTIATOR", "VANDL_NEGOTIATOR STARTING UP"), "");
  ASSERT_EQ(cluster.waitForPort(1, 9614), "");
  ASSERT_NE(cluster.startDaemon(2, kSchedd), nullptr);
  ASSERT_EQ(cluster.waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
  ASSERT_EQ(cluster.waitForPort(2, 9605), "");
  ASSERT_EQ(cluster.waitForLog(1, "NEGOTIATOR", "SendVdMachine: node2 reported", 30), "");
  ASSERT_EQ(cluster.waitForLog(1, "NEGOTIATOR", "SendAllJobs: node2 holds 0 jobs", 30), "");

  work_.write("job.cmd", "# @ executable = /bin/sleep\n# @ arguments = 60\n# @ queue\n", 0644);
  CommandResult sub = runCommand(cluster, 2, kVdsubmit, asUser({"job.cmd"}));
  ASSERT_EQ(sub.status, 0) << sub.out << sub.err;
  ASSERT_EQ(cluster.waitForLog(1, "NEGOTIATOR", "JobArrived: job node2.1 with 1 steps"), "");

  CommandResult listing = runCommand(cluster, 2, kVdq, asUser({}));
  EXPECT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.err, "");
  EXPECT_TRUE(std::regex_search(listing.out, std::regex("\nnode2\\.1\\.0 +vdtest1 +[0-9/]+ [0-9:]+ I ")))
      << listing.out;
  EXPECT_NE(listing.out.find("1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted"),
            std::string::npos)
      << listing.out;

  CommandResult longer = runCommand(cluster, 2, kVdq, asUser({"-l", "node2.1.0"}));
  EXPECT_EQ(longer.status, 0) << longer.err;
  EXPECT_NE(longer.out.find("Job Step Id: node2.1.0\n"), std::string::npos) << longer.out;
  EXPECT_NE(longer.out.find("Owner: vdtest1\n"), std::string::npos) << longer.out;
  EXPECT_NE(longer.out.find("Status: Idle\n"), std::string::npos) << longer.out;

  CommandResult none = runCommand(cluster, 2, kVdq, asUser({"node2.9"}));
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("There is currently no job status to report."), std::string::npos) << none.out;
}

}  // namespace
}  // namespace vd_test
