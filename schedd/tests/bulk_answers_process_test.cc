// The queue daemon's bulk answers through a real Vandl_schedd on node1:
// the job query asked through the library's query objects (query_client,
// run as vdtest1, vdtest2 and root) and as raw requests (vdpeer), and
// SendAllJobs to the central manager's peer on node2, read whole and by a
// peer that stops reading after the first bytes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "tests/support/vdpeer_process.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::ClusterProgram;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

const char kSchedd[] = VD_TEST_BIN_DIR "/Vandl_schedd";
const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }
bool has(const std::string& text, const std::string& f) { return text.find(f) != std::string::npos; }

// The lines of `out` that start with "job=", each cut to its id and steps.
std::string jobsOf(const std::string& out) {
  std::string text = "\n" + out, shape;
  for (size_t at = text.find("\njob="); at != std::string::npos; at = text.find("\njob=", at + 1)) {
    size_t steps = text.find(" steps=", at);
    size_t end = text.find(" env=", at);
    if (steps == std::string::npos || end == std::string::npos) break;
    shape += text.substr(at + 5, steps - at - 5) + "[" + text.substr(steps + 7, end - steps - 7) + "]";
  }
  return shape;
}

class BulkAnswersTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ClusterOptions o = ClusterOptions::of(2);
    o.central_managers = {2};
    o.machine_extra[1] = "    schedd_host = true\n";
    o.debug = "D_FULLDEBUG D_SCHEDD D_RESERVATION";
    o.config_extra = "STREAM_TIMEOUT = " + std::to_string(kStreamTimeout) +
                     "\nCONNECT_TIMEOUT = 5\nTIMER_SCALE = 10\nSCHEDD_INTERVAL = 600\nCLASS = A(1) B(1)\n";
    o.admin_extra = "A: type = class\nB: type = class\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    chmod(work_.path().c_str(), 0755);
    cm_ = peer(2, {"role cm"});
    ASSERT_NE(cm_, nullptr);
    schedd_ = cluster_->startDaemon(1, kSchedd);
    ASSERT_NE(schedd_, nullptr);
    ASSERT_EQ(cluster_->waitForPort(1, 9605), "");
  }
  void TearDown() override {
    peers_.clear();
    cluster_.reset();
  }

  VdPeerProcess* peer(int i, const std::vector<std::string>& commands, const std::vector<std::string>& args = {}) {
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i, args));
    EXPECT_TRUE(peers_.back()->ok());
    for (const std::string& c : commands) EXPECT_EQ(peers_.back()->command(c), "") << c;
    return peers_.back().get();
  }
  // vdsubmit of `text` on node1 as test user `user`; the job's number.
  int submit(const std::string& text, int user = 0) {
    std::string file = "job" + std::to_string(++files_) + ".cmd";
    work_.write(file, text, 0644);
    vd_test::CommandResult r =
        vd_test::runCommand(*cluster_, 1, kVdsubmit, vd_test::asTestUser(user, {file}, work_.path()), kCommandSeconds);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    size_t at = r.out.find("\"node1.");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 7);
  }
  // A one-step job of vdtest1 whose environment and command file text
  // hold the markers VDPRIVATE-ENV and VDPRIVATE-JCF; its number.
  int submitPrivate() {
    vd_test::CommandResult r =
        vd_test::runCommand(*cluster_, 1, ARRIVAL_CLIENT, vd_test::asTestUser(0, {"node1", "private"}));
    EXPECT_TRUE(has(r.out, "ack2=1")) << r.out << r.err;
    size_t at = r.out.find("number=");
    return at == std::string::npos ? -1 : atoi(r.out.c_str() + at + 7);
  }
  // query_client on node1 as test user `user` (-1: root) with `requests`.
  std::string query(int user, const std::vector<std::string>& requests) {
    std::vector<std::string> args = {"node1"};
    args.insert(args.end(), requests.begin(), requests.end());
    vd_test::CommandSpec c;
    if (user >= 0) {
      c = vd_test::asTestUser(user, args);
    } else {
      c.args = args;
    }
    vd_test::CommandResult r = vd_test::runCommand(*cluster_, 1, QUERY_CLIENT, c, kCommandSeconds);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }
  // SendAllJobs asked from node2, the central manager, by query_client.
  std::string allJobs() {
    vd_test::CommandSpec c;
    c.args = {"--all-jobs", "node1"};
    vd_test::CommandResult r = vd_test::runCommand(*cluster_, 2, QUERY_CLIENT, c, kCommandSeconds);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }
  // Sends `items` as `code` from `p` to the queue daemon; the exchange's
  // JSON line.
  static std::string send(VdPeerProcess& p, int code, const std::string& rest) {
    std::string c = ",\"code\":" + std::to_string(code) + ",";
    size_t before = p.linesWith({jsonField("dir", "out"), c}).size();
    EXPECT_EQ(p.command("send node1 9605 " + std::to_string(code) + " " + rest), "");
    std::vector<std::string> out = p.linesWith({jsonField("dir", "out"), c});
    return out.size() > before ? out.back() : "";
  }
  std::string log() { return TestCluster::read(cluster_->logFile(1, "SCHEDD")); }
  std::string waitLog(const std::string& text, double seconds = 30) {
    return cluster_->waitForLog(1, "SCHEDD", text, seconds);
  }
  void stopSchedd() {
    if (!schedd_) return;
    schedd_->signal(SIGTERM);
    EXPECT_EQ(exitCode(schedd_->waitExit(30)), 0);
    schedd_ = nullptr;
  }

  // Long enough that, on a loaded machine, a held answer is still held
  // while the test removes a job and queries the queue.
  static constexpr int kStreamTimeout = 30;
  // The bound of one command's run: answers of thousands of steps take a
  // while on a loaded machine under the sanitizers.
  static constexpr double kCommandSeconds = 180;
  // Jobs of many steps each, more than the loopback buffers hold.
  static constexpr int kWideJobs = 20;
  static constexpr int kWideSteps = 200;
  std::unique_ptr<TestCluster> cluster_;
  vd_test::TempDir work_;
  ClusterProgram* schedd_ = nullptr;
  VdPeerProcess* cm_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
  int files_ = 0;
};

const char kTwoClasses[] = "# @ executable = /bin/true\n# @ class = A\n# @ queue\n# @ class = B\n# @ queue\n";
const char kClassA[] = "# @ executable = /bin/true\n# @ class = A\n# @ queue\n";
const char kClassB[] = "# @ executable = /bin/true\n# @ class = B\n# @ queue\n";

// node1.1: vdtest1, steps in A and B; node1.2: vdtest2, A; node1.3:
// vdtest1, B, bound to reservation node2.5.r; node1.4: vdtest1, the
// private job (default class).
TEST_F(BulkAnswersTest, TheLibrarysJobQueryGetsTheSelectedJobsAndStepsAndOnlyItsOwnPrivateFields) {
  std::string empty = query(-1, {"0x1"});
  EXPECT_TRUE(has(empty, "status=-6\ncount=0\n")) << empty;
  ASSERT_EQ(submit(kTwoClasses, 0), 1);
  ASSERT_EQ(submit(kClassA, 1), 2);
  ASSERT_EQ(submit(kClassB, 0), 3);
  ASSERT_EQ(submitPrivate(), 4);
  std::string bound = send(*cm_, 126, "expect int,eor str:node1.3.0 str:node2.5.r");
  ASSERT_TRUE(has(bound, "\"answer\":[0,\"eor\"]")) << bound;
  ASSERT_EQ(waitLog("step node1.3.0: change reservation_id from () to (node2.5.r)"), "");

  struct Case {
    const char* name;
    std::vector<std::string> requests;
    const char* expected;
  };
  const Case kCases[] = {
      {"all jobs", {"0x1"}, "node1.1[node1.1.0,node1.1.1]node1.2[node1.2.0]node1.3[node1.3.0]node1.4[node1.4.0]"},
      // The library keeps one of each name in a list: a job listed twice
      // is asked, and answered, once (the daemon's own answer to a
      // repeated identifier is in the next test).
      {"jobs in the order asked, an unknown one left out", {"0x2:node1.3,node1.9,node1.2,node1.3"},
       "node1.3[node1.3.0]node1.2[node1.2.0]"},
      {"two steps of one job make one job with just them", {"0x4:node1.1.1,node1.1.0"},
       "node1.1[node1.1.0,node1.1.1]"},
      {"one step of a two-step job", {"0x4:node1.1.1"}, "node1.1[node1.1.1]"},
      {"a job asked whole is not sent again for its listed step", {"0x2:node1.1", "0x4:node1.1.0,node1.3.0"},
       "node1.1[node1.1.0,node1.1.1]node1.3[node1.3.0]"},
      {"an owner gets every step of each of his jobs", {"0x8:vdtest1"},
       "node1.1[node1.1.0,node1.1.1]node1.3[node1.3.0]node1.4[node1.4.0]"},
      {"a class gives only the steps in it", {"0x20:A"}, "node1.1[node1.1.0]node1.2[node1.2.0]"},
      {"owner and class", {"0x8:vdtest1", "0x20:B"}, "node1.1[node1.1.1]node1.3[node1.3.0]"},
      {"names are compared exactly", {"0x20:a"}, ""},
      {"a user in another case", {"0x8:VDTEST1"}, ""},
      {"a reservation", {"0x800:node2.5.r"}, "node1.3[node1.3.0]"},
      {"a class and a reservation", {"0x20:A", "0x800:node2.5.r"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = query(-1, c.requests);
    EXPECT_EQ(jobsOf(out), c.expected) << out;
    EXPECT_TRUE(has(out, *c.expected ? "status=0\n" : "status=-6\n")) << out;
  }

  // The private fields go to the owner and an administrator only.
  const struct {
    const char* who;
    int user;
    const char* fields;
  } kAskers[] = {{"another user", 1, "env=0 jcf=0"}, {"the owner", 0, "env=1 jcf="}, {"root", -1, "env=1 jcf="}};
  for (const auto& a : kAskers) {
    SCOPED_TRACE(a.who);
    std::string out = query(a.user, {"0x2:node1.4"});
    EXPECT_TRUE(has(out, "job=node1.4 steps=node1.4.0 " + std::string(a.fields))) << out;
    if (a.user != 1) {
      EXPECT_FALSE(has(out, "jcf=0\n")) << out;
    }
  }
  // In one answer each job is judged for its own owner.
  std::string mixed = query(1, {"0x1"});
  EXPECT_TRUE(has(mixed, "job=node1.2 steps=node1.2.0 env=")) << mixed;
  EXPECT_TRUE(has(mixed, "job=node1.4 steps=node1.4.0 env=0 jcf=0\n")) << mixed;
  stopSchedd();
}

// Raw requests: a job identifier given twice is answered twice; requests
// that cannot be answered are given the ending integer alone: a body that
// is no query record, an unknown flag, and a query whose claimed uid is
// not the sender's.
TEST_F(BulkAnswersTest, ARepeatedJobIsAnsweredTwiceAndRequestsThatCannotBeAnsweredGetTheEndingIntegerAlone) {
  ASSERT_EQ(submit(kClassA, 0), 1);
  const vd_test::TestUser& owner = vd_test::testUser(0);
  const vd_test::TestUser& other = vd_test::testUser(1);
  VdPeerProcess* asker = peer(1, {}, {"--user", other.name});
  const std::string as_other = ";CmdUid=" + std::to_string(other.uid) + ";CmdUserName=" + other.name;
  const std::string as_owner = ";CmdUid=" + std::to_string(owner.uid) + ";CmdUserName=" + owner.name;
  const struct {
    const char* name;
    std::string body;
    const char* answer;
  } kCases[] = {
      {"the sender's own query", "query:QueryFlags=1" + as_other, "node1.1"},
      {"a job asked twice", "query:QueryFlags=2;Jobs=node1.1,node1.1" + as_other, "node1.1"},
      {"not a query record", "str:node1.1", ""},
      {"an unknown flag", "query:QueryFlags=0x10" + as_other, ""},
      {"another user's uid claimed", "query:QueryFlags=1" + as_owner, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string line = send(*asker, 31, "expect elems,eor expect-word 0x2100001F " + c.body);
    EXPECT_TRUE(has(line, "\"outcome\":\"ok\"")) << line;
    if (*c.answer) {
      std::string job = std::string("\"job\":\"") + c.answer + "\"";
      size_t first = line.find(job);
      EXPECT_NE(first, std::string::npos) << line;
      EXPECT_EQ(line.find(job, first + 1) != std::string::npos, has(c.name, "twice")) << line;
    } else {
      EXPECT_TRUE(has(line, "\"answer\":[[],\"eor\"]")) << line;
    }
  }
  // The log says what each query was and whom it served.
  const std::string who = std::to_string(other.uid) + " (" + other.name + ").";
  EXPECT_EQ(waitLog("QUERY: Starting QUERY_ALL from user " + who), "");
  EXPECT_EQ(waitLog("QUERY: Starting QUERY_ID from user " + who), "");
  EXPECT_EQ(waitLog("QUERY: Unknown query command type."), "");
  EXPECT_EQ(waitLog("QUERY: Completed request from user " + other.name + "."), "");
  stopSchedd();
}

// The central manager reads every job under 0x23000019 and the closing
// integer element, with no private field. A central manager that stops
// reading after the first bytes holds the daemon's thread only up to the
// stream's time-out: meanwhile the daemon serves queries and another job
// ends and leaves the queue; then the answer is cut short, and a new
// SendAllJobs gets every job left.
TEST_F(BulkAnswersTest, ASendAllJobsPeerThatStopsReadingHoldsUpNothingAndLosesNothing) {
  // Jobs enough to fill the road: many steps each.
  std::string wide = "# @ executable = /bin/true\n";
  for (int i = 0; i < kWideSteps; ++i) wide += "# @ queue\n";
  for (int i = 0; i < kWideJobs; ++i) ASSERT_EQ(submit(wide, 0), i + 1);
  const int victim = submit(kClassA, 1);
  ASSERT_EQ(victim, kWideJobs + 1);
  const int secret = submitPrivate();
  ASSERT_EQ(secret, kWideJobs + 2);
  auto jobId = [](int n) { return "node1." + std::to_string(n); };

  std::string whole = allJobs();
  ASSERT_TRUE(has(whole, "closed=1\n")) << whole;
  for (int n = 1; n <= secret; ++n) EXPECT_TRUE(has(whole, "job=" + jobId(n) + " ")) << n;
  EXPECT_TRUE(has(whole, "job=" + jobId(secret) + " steps=" + jobId(secret) + ".0 env=0 jcf=0\n"))
      << "a private field went to the central manager";
  std::string unblocked = send(*cm_, 118, "expect int,eor");
  EXPECT_TRUE(has(unblocked, "\"answer\":[1,\"eor\"]")) << unblocked;
  std::string wholeLine = "SEND_ALL_JOBS: Completed, sent " + std::to_string(secret) + " jobs.";
  ASSERT_EQ(waitLog(wholeLine), "");

  // The second peer reads 8 bytes, then nothing.
  std::string held = send(*cm_, 25, "hold 8 timeout 30");
  ASSERT_TRUE(has(held, "\"answer\":[{\"held\":8}]")) << held;
  ASSERT_EQ(waitLog("SEND_ALL_JOBS: Starting.", 30), "");
  VdPeerProcess* root = peer(1, {});
  const std::string asRoot = ";CmdUid=0;CmdUserName=root";
  std::string removed = send(*cm_, 6, "expect int,eor str:" + jobId(victim) + ".0 str:vdtest2");
  EXPECT_TRUE(has(removed, "\"answer\":[1,\"eor\"]")) << removed;
  std::string asked;
  EXPECT_TRUE(vd_test::waitUntil(
      [&] {
        asked = send(*root, 31, "expect elems,eor expect-word 0x2100001F query:QueryFlags=2;Jobs=" + jobId(victim) +
                                    asRoot);
        return has(asked, "\"answer\":[[],\"eor\"]");
      },
      30))
      << "the removed job to leave the queue while the answer is held: " << asked;
  // The held answer is still under way: neither completed nor cut.
  const std::string cut = "SEND_ALL_JOBS: The central manager stopped reading; the list was cut short.";
  std::string l = log();
  EXPECT_FALSE(has(l, cut)) << "the held answer ended before the job did";
  EXPECT_EQ(l.find(wholeLine), l.rfind(wholeLine));

  ASSERT_EQ(waitLog(cut, 3 * kStreamTimeout), "");
  EXPECT_TRUE(has(log(), "Cannot send job node1.")) << "no line names the job that was not sent";
  EXPECT_EQ(cm_->command("release"), "");

  // Nothing is lost: every job but the ended one is sent again.
  std::string again = allJobs();
  ASSERT_TRUE(has(again, "closed=1\n")) << again;
  for (int n = 1; n <= secret; ++n) EXPECT_EQ(has(again, "job=" + jobId(n) + " "), n != victim) << n;
  unblocked = send(*cm_, 118, "expect int,eor");
  EXPECT_TRUE(has(unblocked, "\"answer\":[1,\"eor\"]")) << unblocked;
  stopSchedd();
}

}  // namespace
