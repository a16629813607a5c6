// vdq as a real process run as vdtest1 on machine 1 of a test cluster,
// against a stand-in central manager (machine 1) and stand-in queue
// daemons (machines 1 and 2) that answer from the fixed queue of
// vdq_fixture.h. Every run happens once without and once with the built
// catalogue: the bytes agree. Listings are compared with the files of
// golden/vdq/ (VD_UPDATE_GOLDEN=1 rewrites them).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <unistd.h>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "commands/tests/vdq_fixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/client/return_sender.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/query_return_data.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;
using vd_test::ScriptedRequest;
using vd_test::withoutStamps;

const std::string kVdq = std::string(VD_TEST_BIN_DIR) + "/vdq";
constexpr int kCmPort = 9614;
constexpr int kScheddPort = 9605;
constexpr int kCmAnswer = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, 31);
constexpr int kScheddAnswer = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestQueryClient, 31);
constexpr int kMachineAnswer = vd::routeWord(vd::kWriterCentralManager, vd::kDestQueryClient, 32);

vd_test::ClusterOptions clusterOptions(bool enforce = false) {
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[1] = "    schedd_host = true\n";
  o.machine_extra[2] = "    schedd_host = true\n";
  o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nVANDL_USERID = root\n";
  if (enforce) o.config_extra += "ENFORCE_RESOURCE_USAGE = true\n";
  return o;
}

// What one stand-in saw: a line per request.
struct Seen {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(s);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }
};

QueryParms* readQuery(ScriptedRequest& r) {
  Element* e = nullptr;
  if (!Element::route_decode(r.stream, e)) e = nullptr;
  r.stream.skiprecord();
  auto* q = dynamic_cast<QueryParms*>(e);
  if (q == nullptr) vd::freeElement(e);
  return q;
}

class VdqTest : public vd_test::TestUsersTest {
 protected:
  explicit VdqTest(bool enforce = false) : cluster_{clusterOptions(enforce)} {}
  explicit VdqTest(const vd_test::ClusterOptions& options) : cluster_{options} {}
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
    ASSERT_EQ(cluster_.useAs(1), "");
    vd::installPeerAuthentication();
    queue_ = vd_test::fixtureQueue();
    cm_ = std::make_unique<vd_test::ScriptedPeer>(cluster_.address(1));
    cm_->on(31, [this](ScriptedRequest& r) {
      QueryParms* q = readQuery(r);
      if (q == nullptr) return;
      cmSeen_.add("cm " + vd_test::describeRequest(*q));
      std::lock_guard<std::mutex> hold(queueLock_);
      if (wholeJobs_) q->requestedFields().clear();
      if (brokenAnswer_) {
        // A job, then an object that is not one.
        r.stream.encode();
        r.stream.setRouteWord(kCmAnswer);
        Element* job = queue_[0];
        r.stream.route(job);
        Element* machine = new VdMachine(string("node2"));
        r.stream.route(machine);
        vd::freeElement(machine);
        vd::sendEndingInteger(r.stream);
        vd::freeElement(q);
        return;
      }
      vd_test::answerJobs(r.stream, kCmAnswer, *q, queue_, "");
      vd::freeElement(q);
    });
    cm_->on(32, [this](ScriptedRequest& r) {
      QueryParms* q = readQuery(r);
      if (q == nullptr) return;
      cmSeen_.add("cm machines " + vd_test::describeRequest(*q));
      vd::freeElement(q);
      r.stream.encode();
      r.stream.setRouteWord(kMachineAnswer);
      for (const auto& [name, state] : machines_) {
        auto* m = new VdMachine(string(name.c_str()));
        m->setScheddState(state);
        r.stream.route(m);
        vd::freeElement(m);
      }
      vd::sendEndingInteger(r.stream);
    });
    ASSERT_EQ(cm_->start(kCmPort), "");
    for (int i = 1; i <= 2; ++i) {
      auto peer = std::make_unique<vd_test::ScriptedPeer>(cluster_.address(i));
      std::string host = cluster_.name(i);
      peer->on(31, [this, host](ScriptedRequest& r) {
        QueryParms* q = readQuery(r);
        if (q == nullptr) return;
        scheddSeen_.add(host + " " + vd_test::describeRequest(*q));
        std::vector<Job*> owned;
        std::lock_guard<std::mutex> hold(queueLock_);
        for (Job* j : queue_) {
          if (host == j->scheddHost().c_str()) owned.push_back(j);
        }
        struct passwd* pw = getpwuid(r.peer.uid);
        vd_test::answerJobs(r.stream, kScheddAnswer, *q, owned, pw ? pw->pw_name : "");
        vd::freeElement(q);
      });
      ASSERT_EQ(peer->start(kScheddPort), "");
      schedds_.push_back(std::move(peer));
    }
    chmod(work_.path().c_str(), 0755);
  }
  void TearDown() override {
    schedds_.clear();
    cm_.reset();
    for (Job* j : queue_) vd::freeElement(j);
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }

  CommandSpec spec(std::vector<std::string> args, int user = 0) {
    const vd_test::TestUser& u = vd_test::testUser(user);
    CommandSpec s;
    s.args = std::move(args);
    s.uid = u.uid;
    s.gid = u.gid;
    s.cwd = work_.path();
    return s;
  }

  // Runs without and with the catalogue; both must agree (what the library
  // prints on standard error carries the time: compared without it).
  CommandResult runSpec(const CommandSpec& given) {
    CommandSpec s = given;
    s.catalogue = false;
    CommandResult plain = vd_test::runCommand(cluster_, 1, kVdq, s);
    s.catalogue = true;
    CommandResult cat = vd_test::runCommand(cluster_, 1, kVdq, s);
    EXPECT_EQ(plain.out, cat.out);
    EXPECT_EQ(withoutStamps(plain.err), withoutStamps(cat.err));
    EXPECT_EQ(plain.status, cat.status);
    return plain;
  }
  CommandResult run(const std::vector<std::string>& args, int user = 0) { return runSpec(spec(args, user)); }

  // The requests the stand-ins saw since the last call, once per run
  // (the two runs ask alike: the second's are dropped after a check).
  std::vector<std::string> requests() {
    std::vector<std::string> once;
    for (Seen* seen : {&cmSeen_, &scheddSeen_}) {
      std::vector<std::string> all = seen->take();
      std::vector<std::string> first(all.begin(), all.begin() + all.size() / 2);
      std::vector<std::string> second(all.begin() + all.size() / 2, all.end());
      EXPECT_EQ(first, second);
      once.insert(once.end(), first.begin(), first.end());
    }
    return once;
  }

  vd_test::TestCluster cluster_;
  vd_test::TempDir work_;
  bool wholeJobs_ = false;  // the central manager ignores the field list
  bool brokenAnswer_ = false;  // its answer breaks off after one job
  std::unique_ptr<vd_test::ScriptedPeer> cm_;
  std::vector<std::unique_ptr<vd_test::ScriptedPeer>> schedds_;
  std::mutex queueLock_;
  std::vector<Job*> queue_;
  std::vector<std::pair<std::string, int>> machines_ = {{"node1", 0}, {"node2", 0}};
  Seen cmSeen_, scheddSeen_;
};

std::string goldenPath(const std::string& name) { return std::string(GOLDEN_DIR) + "/vdq/" + name; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The run's outputs and status against golden/vdq/<name>.out, .err,
// .status; requests against <name>.req.
void expectGolden(const std::string& name, const CommandResult& r, const std::vector<std::string>& requests) {
  std::string req;
  for (const std::string& s : requests) req += s + "\n";
  std::string status = std::to_string(r.status) + "\n";
  if (getenv("VD_UPDATE_GOLDEN") != nullptr) {
    mkdir(goldenPath("").c_str(), 0755);
    std::ofstream(goldenPath(name + ".out")) << r.out;
    std::ofstream(goldenPath(name + ".err")) << r.err;
    std::ofstream(goldenPath(name + ".status")) << status;
    std::ofstream(goldenPath(name + ".req")) << req;
    return;
  }
  EXPECT_EQ(r.out, readFile(goldenPath(name + ".out"))) << name;
  EXPECT_EQ(r.err, readFile(goldenPath(name + ".err"))) << name;
  EXPECT_EQ(status, readFile(goldenPath(name + ".status"))) << name;
  EXPECT_EQ(req, readFile(goldenPath(name + ".req"))) << name;
}

struct GoldenCase {
  const char* name;
  std::vector<std::string> args;
  int user;
};

TEST_F(VdqTest, ListingsFromTheCentralManager) {
  const GoldenCase cases[] = {
      {"standard", {}, 0},
      {"users", {"-u", "vdtest2"}, 0},
      {"class", {"-c", "short"}, 0},
      {"host", {"-h", "node2"}, 0},
      {"reservation", {"-R", "node2.7"}, 0},
      {"combined", {"-h", "node2", "-u", "vdtest1", "-c", "short"}, 0},
      {"job_and_step", {"node1.2", "node1.3.0"}, 0},
      {"custom", {"-f", "%id", "%o", "%st", "%dq", "%dd", "%dc", "%cc", "%p", "%is", "%jt", "%nh", "%c", "%h", "%R"}, 0},
      {"raw",
       {"-r", "%jn", "%sn", "%id", "%o", "%st", "%dq", "%dd", "%dc", "%dh", "%cc", "%p", "%is", "%jt", "%nh", "%nw",
        "%c", "%gl", "%gu", "%a", "%h", "%R", "%X", "%Xs", "%Xk", "%Xu", "%Xf"},
       0},
      {"skyloom", {"-b"}, 0},
      {"long", {"-l"}, 0},
      {"long_parallel", {"-l", "node1.3"}, 0},
  };
  for (const GoldenCase& c : cases) {
    CommandResult r = run(c.args, c.user);
    expectGolden(c.name, r, requests());
  }
}

TEST_F(VdqTest, ListingsFromTheQueueDaemons) {
  machines_ = {{"node1", 0}, {"node2", 0}, {"node3", 7}};
  const GoldenCase cases[] = {
      {"x_all", {"-x"}, 0},
      {"x_ids", {"-x", "node1.2", "node2.5.0"}, 0},
      {"x_files", {"-x", "-d"}, 0},
      {"x_long", {"-x", "-l", "node1.1"}, 0},
      {"x_long_other_user", {"-x", "-l", "node1.1"}, 1},
  };
  for (const GoldenCase& c : cases) {
    CommandResult r = run(c.args, c.user);
    expectGolden(c.name, r, requests());
  }
}

TEST_F(VdqTest, HelpVersionAndUsageAskNobody) {
  const GoldenCase cases[] = {
      {"usage", {"-?"}, 0},
      {"help", {"-H"}, 0},
      {"unknown_option", {"-t"}, 0},
  };
  for (const GoldenCase& c : cases) {
    CommandResult r = run(c.args, c.user);
    expectGolden(c.name, r, requests());
  }
  for (const char* flag : {"-v", "-verbose"}) {
    CommandResult v = run({flag});
    EXPECT_EQ(v.status, 0) << flag;
    EXPECT_EQ(v.out.rfind("vdq ", 0), 0u) << flag << v.out;
    EXPECT_TRUE(requests().empty()) << flag;
  }
}

// Option checks: arguments, the message, whether the usage follows, the
// status. Nothing is asked of any daemon.
TEST_F(VdqTest, OptionChecks) {
  const std::string usage = readFile(goldenPath("usage.out"));
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool withUsage;
    int status;
  };
  const std::string p = "vdq: ";
  const Case cases[] = {
      {{"-w", "-u", "vdtest1"}, p + "3861-038 The -u option and the -w option are not compatible.\n", true, 1},
      {{"-f", "%id", "-r", "%o"}, p + "3861-038 The -r option and the -f option are not compatible.\n", true, 1},
      {{"-r", "%id", "-f", "%o"}, p + "3861-038 The -f option and the -r option are not compatible.\n", true, 1},
      {{"-l", "-b"}, p + "3861-038 The -b option and the -l option are not compatible.\n", true, 1},
      {{"-b", "-l"}, p + "3861-038 The -l option and the -b option are not compatible.\n", true, 1},
      {{"-u", "vdtest1", "-d"},
       p + "3861-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, -r, -R "
           "or -b.\n",
       true, 1},
      {{"-s", "-x"}, p + "3861-267 The -x option is not compatible with the -s, -r, or -f options.\n", true, 1},
      {{"-R"}, p + "3861-249 No reservation list was specified. A reservation list is required with the -R option.\n",
       true, 1},
      {{"-h"}, p + "3861-250 No hostlist was specified. A hostlist is required with the -h option.\n", true, 1},
      {{"-u"}, p + "3861-251 No userlist was specified. A userlist is required with the -u option.\n", true, 1},
      {{"-c"}, p + "3861-265 No class list was specified. A class list is required with the -c option.\n", true, 1},
      {{"-R", "bad id!"}, p + "3861-252 Encountered one or more errors while processing the list of reservation IDs.\n",
       false, 1},
      {{"-s", "-u", "vdtest1"}, p + "3861-253 The -u option and the -s option are incompatible.\n", true, 1},
      {{"-s", "-c", "short"}, p + "3861-264 The -c option and the -s option are incompatible.\n", true, 1},
      {{"node1.1", "-c", "short"}, p + "3861-254 The -c option can not be used when a job list is also specified.\n",
       true, 1},
      {{"-R", "node2.7", "-j", "node1.1"},
       p + "3861-254 The -R option can not be used when a job list is also specified.\n", true, 1},
      {{"node1.1", "-u", "vdtest1"},
       p + "3861-261 The -u option can not be used when a job list has already been specified.\n", true, 1},
      {{"-u", "vdtest1", "-j", "node1.1"},
       p + "3861-274 A job list can not be specified when a user list has also been specified.\n", false, 1},
      {{"node1.1", "-j", "node1.2"}, p + "3861-273 A job list can be specified only once.\n", true, 1},
      {{"-j"}, p + "3861-275 An error was detected while processing the list of job names.\n", false, 1},
      {{"-f", "%o", "%o"},
       p + "3861-293 A duplicate category associated with -f or -r option has been specified.\n" + p +
           "3861-271 An error was detected while processing the parameters of the -r or -f option.\n",
       false, 1},
      {{"-f", "%zz", "%yy"},
       p + "3861-296 An invalid category associated with -f or -r option has been specified.\n" + p +
           "3861-296 An invalid category associated with -f or -r option has been specified.\n" + p +
           "3861-271 An error was detected while processing the parameters of the -r or -f option.\n",
       false, 1},
      {{"-f"}, p + "3861-271 An error was detected while processing the parameters of the -r or -f option.\n", false,
       1},
      {{"-d"}, p + "3861-416 The -d option must be specified with the -x option.\n", false, 1},
      {{"-x", "-b"}, p + "3861-176 Internal errors detected. Exiting.\n", false, 1},
      {{"-s"}, p + "3861-255 A job list must be specified if the -s option is used.\n", true, 1},
      {{"node1.1", "-h", "node1"},
       p + "3861-277 The -h option is compatible with a job list only when the -s option is also specified.\n", true,
       1},
      {{"-w", "-h", "node1"}, p + "3861-278 A step id must be specified when the -w and -h options are specified.\n",
       true, 1},
      {{"-w", "node1.1.0", "-h", "node1", "node2"}, p + "3861-279 The -w option only supports a single hostname.\n",
       true, 1},
      {{"-w", "node1.1", "-h", "node1"},
       p + "3861-278 A step id must be specified when the -w and -h options are specified.\n", true, 1},
      {{"-w", "node1.1.0", "node1.3.0", "-h", "node1"},
       p + "3861-280 The combination of -w and -h only supports a single step id.\n", true, 1},
      {{"-X", "c1"}, p + "No multicluster environment found.\n", false, 0},
      {{"-DEBUGX", "-t"}, "", true, 1},
  };
  for (const Case& c : cases) {
    CommandResult r = run(c.args);
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    EXPECT_EQ(r.out, c.message + (c.withUsage ? usage : "")) << what;
    EXPECT_EQ(r.err, "") << what;
    EXPECT_EQ(r.status, c.status) << what;
  }
  // An accepted order: -w after -u is refused by no row.
  CommandResult accepted = run({"-u", "vdtest1", "-w"});
  EXPECT_EQ(accepted.out, "vdq: Consumable resources are not being enforced for this cluster.\n");
  EXPECT_EQ(accepted.status, 0);
  EXPECT_TRUE(requests().empty());
  // Non-ASCII arguments.
  CommandResult ascii = run({"-u", "v\xc3\xa9"});
  EXPECT_EQ(ascii.out,
            "vdq: 3861-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n");
  EXPECT_EQ(ascii.status, 1);
}

// The loop's checks are one-way: an option is refused only after the one
// its row names. Where only one of two rows names the other, the other
// order passes the loop and either lists (status 0, the central manager or
// the queue daemons asked) or meets a check after the loop.
TEST_F(VdqTest, OptionsNamedByOneRowPassInTheOtherOrder) {
  const std::string usage = readFile(goldenPath("usage.out"));
  const std::string p = "vdq: ";
  struct Case {
    std::vector<std::string> refused;  // the order a row names
    std::string message;               // its refusal, with the usage
    std::vector<std::string> other;    // the other order
    std::string otherOut;              // its whole output; "" : a listing
    int otherStatus;
  };
  const Case cases[] = {
      {{"-w", "-u", "vdtest1"}, p + "3861-038 The -u option and the -w option are not compatible.\n",
       {"-u", "vdtest1", "-w"}, p + "Consumable resources are not being enforced for this cluster.\n", 0},
      {{"-f", "%id", "-b"}, p + "3861-038 The -b option and the -f option are not compatible.\n",
       {"-b", "-f", "%id"}, "", 0},
      {{"-b", "-R", "node2.7"}, p + "3861-038 The -R option and the -b option are not compatible.\n",
       {"-R", "node2.7", "-b"}, "", 0},
      {{"-x", "-u", "vdtest1", "-d"},
       p + "3861-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, -r, "
           "-R or -b.\n",
       {"-x", "-d", "-u", "vdtest1"}, "", 0},
      {{"-u", "vdtest1", "-d"},
       p + "3861-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, -r, "
           "-R or -b.\n",
       {"-d", "-u", "vdtest1"}, p + "3861-416 The -d option must be specified with the -x option.\n", 1},
      {{"-b", "-s", "node1.1.0"}, p + "3861-038 The -s option and the -b option are not compatible.\n",
       {"-s", "-b", "node1.1.0"}, p + "3861-176 Internal errors detected. Exiting.\n", 1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.refused) what += a + " ";
    CommandResult refused = run(c.refused);
    EXPECT_EQ(refused.out, c.message + usage) << what;
    EXPECT_EQ(refused.status, 1) << what;
    EXPECT_TRUE(requests().empty()) << what;

    what = "";
    for (const std::string& a : c.other) what += a + " ";
    CommandResult other = run(c.other);
    EXPECT_EQ(other.err, "") << what;
    EXPECT_EQ(other.status, c.otherStatus) << what << other.out;
    if (c.otherOut.empty()) {
      EXPECT_EQ(other.out.find("3861-"), std::string::npos) << what << other.out;
      EXPECT_FALSE(requests().empty()) << what;
    } else {
      EXPECT_EQ(other.out, c.otherOut) << what;
      EXPECT_TRUE(requests().empty()) << what;
    }
  }
}

TEST_F(VdqTest, FailuresOfTheCentralManager) {
  // Not listening.
  cm_->stop();
  CommandResult down = run({});
  EXPECT_EQ(down.out, "vdq: 3861-301 An error occurred while receiving data from the Vandl_negotiator daemon on host "
                      "node1.\n");
  EXPECT_EQ(down.status, 1);
}

// An answer that breaks off after a job lists nothing of it: the standard
// rows, made as the jobs are read, are dropped with their headers, as the
// long listing drops the whole answer.
TEST_F(VdqTest, AnAnswerThatBreaksOffListsNothing) {
  brokenAnswer_ = true;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{}, {"-l"}}) {
    CommandResult r = run(args);
    EXPECT_EQ(r.out, "vdq: 3861-301 An error occurred while receiving data from the Vandl_negotiator daemon on host "
                     "node1.\n")
        << args.size();
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(VdqTest, AnEmptyAnswerHasNothingToReport) {
  for (Job* j : queue_) vd::freeElement(j);
  queue_.clear();
  CommandResult r = run({});
  EXPECT_EQ(r.out, "vdq: There is currently no job status to report.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The 29 fields give the same standard listing as the whole jobs: the
// queue system priority orders the rows and the checkpointing mark shows
// "CK", both sent with their companions.
TEST_F(VdqTest, TheCutAnswerListsLikeTheWholeJobs) {
  CommandResult cut = run({});
  wholeJobs_ = true;
  CommandResult whole = run({});
  EXPECT_EQ(cut.out, whole.out);
  EXPECT_NE(cut.out.find("node1.1.0                vdtest1    12/20 09:00 CK 50  short        node2\n"),
            std::string::npos)
      << cut.out;
}

TEST_F(VdqTest, FailuresOfTheQueueDaemons) {
  // node2's queue daemon closes every connection: node1's jobs are listed,
  // 3861-301 names node2 on standard error, status 1.
  schedds_[1]->misbehave(vd_test::Misbehaviour::kCloseAtOnce);
  CommandResult oneDown = run({"-x"});
  expectGolden("x_one_refusing", oneDown, requests());
  schedds_[1]->misbehave(vd_test::Misbehaviour::kNone);
  // Every queue daemon is Down: nobody is asked.
  machines_ = {{"node1", 7}, {"node2", 7}};
  CommandResult allDown = run({"-x"});
  EXPECT_EQ(allDown.out, "vdq: There is currently no job status to report.\n");
  EXPECT_EQ(allDown.err, "");
  EXPECT_EQ(allDown.status, 0);
  std::vector<std::string> seen = requests();
  EXPECT_EQ(seen, std::vector<std::string>{"cm machines flags=1"});
}

TEST_F(VdqTest, AWholeMegabyteCommandFileIsShownWhole) {
  std::string big;
  while (big.size() < (1u << 20)) big += "# @ comment = " + std::string(60, 'c') + "\n";
  big += "# @ queue\n";
  {
    std::lock_guard<std::mutex> hold(queueLock_);
    queue_[0]->commandFile() = big.c_str();
  }
  CommandResult r = run({"-x", "-d", "node1.1"});
  EXPECT_EQ(r.out, "================== Job node1.1 ==================\n" + big);
  EXPECT_EQ(r.status, 0);
  // vdtest2 is not its owner: its queue daemon does not send the file.
  CommandResult other = run({"-x", "-d", "node1.1"}, 1);
  EXPECT_EQ(other.out, "vdq: There is currently no job status to report.\n");
}

// The active central manager record names the host every request goes
// to, up to its first white space.
TEST_F(VdqTest, TheActiveCentralManagerRecordChoosesTheHost) {
  vd_test::ScriptedPeer second(cluster_.address(2));
  Seen seen2;
  second.on(31, [&](ScriptedRequest& r) {
    QueryParms* q = readQuery(r);
    if (q == nullptr) return;
    seen2.add("cm2 " + vd_test::describeRequest(*q));
    std::lock_guard<std::mutex> hold(queueLock_);
    vd_test::answerJobs(r.stream, kCmAnswer, *q, queue_, "");
    vd::freeElement(q);
  });
  ASSERT_EQ(second.start(kCmPort), "");
  std::string record = cluster_.logDir(1) + "/Vandl_CM";
  {
    std::ofstream out(record);
    out << "node2\n";
  }
  chmod(record.c_str(), 0644);
  CommandResult r = run({"-u", "vdtest2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, readFile(goldenPath("users.out")));
  EXPECT_EQ(seen2.take().size(), 2u);
  EXPECT_TRUE(cmSeen_.take().empty());
  unlink(record.c_str());
  second.stop();
}

// Without a configuration vdq goes on after 3861-023; its fetch then fails
// like any other, naming the central manager it could not reach. The run's
// VANDL_HOSTNAME has no address here (no hosts file is read), and the
// machine's own name may have none either: neither is judged.
TEST_F(VdqTest, WithoutAConfigurationTheFetchFails) {
  CommandSpec s = spec({});
  s.env = {"VANDL_CONFIG=" + work_.path() + "/missing_config"};
  CommandResult r = runSpec(s);
  EXPECT_EQ(r.out, "vdq: 3861-023 Could not obtain configuration data.\n"
                   "vdq: 3861-301 An error occurred while receiving data from the Vandl_negotiator daemon on host .\n");
  // The library's own line, printed while the query object is made.
  EXPECT_EQ(withoutStamps(r.err), "Configuration file " + work_.path() + "/missing_config does not exist\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(requests().empty());
}

// Two clusters of one multicluster: c1 is this one, c2 is reached over the
// remote road through node2, this cluster's outbound queue daemon, which
// answers 135 and sends the other cluster's jobs back to vdq's waiting
// port (136).
vd_test::ClusterOptions twoClusters() {
  vd_test::ClusterOptions o = clusterOptions();
  o.admin_extra =
      "c1: type = cluster\n  local = true\n  outbound_hosts = node2\n  inbound_hosts = node2\n"
      "c2: type = cluster\n  inbound_hosts = node2\n  outbound_hosts = node2\n";
  return o;
}

// The job another cluster holds: west1.5 of vdtest2, one idle step.
Job* remoteJob() {
  auto* j = new Job();
  j->setScheddHost(string("west1"));
  j->setNumber(5);
  j->setName(string("west1.5"));
  j->submitHost() = "west1";
  j->setQueueTime(static_cast<int>(vd_test::kFixtureQueued + 7200));
  auto* cred = new Credential();
  cred->setIdentity("vdtest2", 1002, "staff", 500);
  j->setCredential(cred);
  auto* st = new JobStep();
  st->setId(string("west1.5.0"));
  st->setNumber(0);
  st->setName(string(0));
  st->setState(0);
  st->stepVars().jobClass() = "short";
  j->stepList().addStep(st);
  return j;
}

class VdqClustersTest : public VdqTest {
 protected:
  VdqClustersTest() : VdqTest(twoClusters()) {}
  void SetUp() override {
    VdqTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    schedds_[1]->on(vd::kCmdRemoteCmd, [this](ScriptedRequest& r) {
      Element* e = nullptr;
      if (!Element::route_decode(r.stream, e)) e = nullptr;
      r.stream.skiprecord();
      auto* q = dynamic_cast<QueryParms*>(e);
      RemoteCmdParms* p = q ? q->remoteCmdParms() : nullptr;
      bool refuse = refuseRemote_.load();
      r.answerInt(p != nullptr && !refuse ? 0 : -1);
      if (p != nullptr) {
        remoteSeen_.add(std::string(p->origClusterName().c_str()) + ">" + p->remoteClusterName().c_str() + " " +
                        std::to_string(p->queryOrigCmd()) + " " + vd_test::describeRequest(*q));
      }
      if (p != nullptr && !refuse) {
        auto* a = new QJobReturnData(0);
        a->jobs().append(remoteJob());
        a->setRc(0);
        vd::addressReturnData(*a, *p);
        // As the other cluster's daemon answers: through the machine queue
        // to the listener, which a user's command holds.
        a->get_ref("test");
        EXPECT_EQ(vd::sendReturnDataToListener(a), 1);
        a->rel_ref("test");
      }
      vd::freeElement(e);
    });
  }
  std::atomic<bool> refuseRemote_{false};
  Seen remoteSeen_;
};

// One pass per cluster, each under its banner, separated by a blank pair
// of lines: c1 from this cluster's central manager, c2 over the road.
TEST_F(VdqClustersTest, EachClusterIsListedInItsOwnPass) {
  CommandResult r = run({"-u", "vdtest2", "-X", "c1", "c2"});
  std::vector<std::string> road = remoteSeen_.take();
  ASSERT_EQ(road.size(), 2u);  // once per run: without and with the catalogue
  EXPECT_EQ(road[0], road[1]);
  EXPECT_EQ(road[0].rfind("c1>c2 " + std::to_string(vd::kCmdQuery) + " ", 0), 0u) << road[0];
  expectGolden("clusters", r, requests());
}

// A second pass that fails keeps the first listing and says which cluster
// failed; the run ends with 1.
TEST_F(VdqClustersTest, AFailedPassNamesItsCluster) {
  refuseRemote_ = true;
  CommandResult r = run({"-u", "vdtest2", "-X", "c1", "c2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("=================== Cluster c1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("vdq: 3861-304 An error occurred while receiving data from the Vandl_negotiator daemon in "
                       "cluster c2.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(remoteSeen_.take().size(), 2u);
  requests();
}

// -s asked of another cluster: the analysis flag goes first, then the
// listed steps; what comes back is the library's report. A cluster whose
// road refuses the request fails like any other pass: the library's
// report, 3861-304, status 1, and no separator.
TEST_F(VdqClustersTest, TheAnalysisOfAnotherCluster) {
  refuseRemote_ = true;
  CommandResult r = run({"-X", "c2", "-s", "west1.5.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "=================== Cluster c2 ====================================\n\n"
            "The queue daemon on node2 could not read the request.\n"
            "vdq: 3861-304 An error occurred while receiving data from the Vandl_negotiator daemon in cluster c2.\n");
  std::vector<std::string> road = remoteSeen_.take();
  ASSERT_EQ(road.size(), 2u);
  EXPECT_NE(road[0].find(" flags=4100 steps=west1.5.0"), std::string::npos) << road[0];
  requests();
}

// -X with -x or -w is refused after the option loop, without the usage.
TEST_F(VdqClustersTest, XAcrossClustersRefusesTheQueueDaemonsAndTheWorkload) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-X", "c2", "-x"}, std::vector<std::string>{"-x", "-X", "c2"},
        std::vector<std::string>{"-X", "c2", "-w"}}) {
    CommandResult r = run(args);
    EXPECT_EQ(r.out, "vdq: 3861-038 The -X option and the -x or -w option are not compatible.\n") << args[0];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(remoteSeen_.take().empty());
}

// -w on a cluster that enforces consumable resources: the machine daemons
// of the running steps' machines are asked with code 172.
class VdqWorkloadTest : public VdqTest {
 protected:
  VdqWorkloadTest() : VdqTest(true) {}
  void SetUp() override {
    VdqTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 1; i <= 2; ++i) {
      auto peer = std::make_unique<vd_test::ScriptedPeer>(cluster_.address(i));
      std::string host = cluster_.name(i);
      peer->on(172, [this, host](ScriptedRequest& r) {
        QueryParms* q = readQuery(r);
        if (q == nullptr) return;
        startdSeen_.add(host + " " + vd_test::describeRequest(*q));
        vd::freeElement(q);
        int rc;
        {
          std::lock_guard<std::mutex> hold(queueLock_);
          rc = answers_[host];
        }
        r.stream.encode();
        xdr_int(r.stream.xdrs(), &rc);
        if (rc == 0) {
          long long total = 4200 + host.back(), high = 1LL << 33;
          int cpu = 7, memory = 2048;
          vd_linux_xdr_int64_t(r.stream.xdrs(), &total);
          xdr_int(r.stream.xdrs(), &cpu);
          xdr_int(r.stream.xdrs(), &memory);
          vd_linux_xdr_int64_t(r.stream.xdrs(), &high);
        }
        r.stream.endofrecord(1);
      });
      ASSERT_EQ(peer->start(9611), "");
      startds_.push_back(std::move(peer));
    }
  }
  void TearDown() override {
    startds_.clear();
    VdqTest::TearDown();
  }
  std::vector<std::string> startdRequests() {
    std::vector<std::string> all = startdSeen_.take();
    return std::vector<std::string>(all.begin(), all.begin() + all.size() / 2);
  }
  std::map<std::string, int> answers_ = {{"node1", 0}, {"node2", 3}};
  std::vector<std::unique_ptr<vd_test::ScriptedPeer>> startds_;
  Seen startdSeen_;
};

TEST_F(VdqWorkloadTest, RunningStepsOnEveryMachine) {
  CommandResult r = run({"-w"});
  std::vector<std::string> seen = requests();
  for (const std::string& s : startdRequests()) seen.push_back(s);
  expectGolden("w_all", r, seen);
}

TEST_F(VdqWorkloadTest, OneStepOnOneHostWithEachAnswer) {
  for (int code : {0, 2, 3, -6}) {
    {
      std::lock_guard<std::mutex> hold(queueLock_);
      answers_["node2"] = code;
    }
    CommandResult r = run({"-w", "node1.1.0", "-h", "node2"});
    std::vector<std::string> seen = requests();
    for (const std::string& s : startdRequests()) seen.push_back(s);
    expectGolden("w_host_" + std::to_string(code < 0 ? 6 : code), r, seen);
  }
}

TEST_F(VdqWorkloadTest, AMachineDaemonThatDoesNotListen) {
  startds_[0]->stop();
  CommandResult r = run({"-w"});
  std::vector<std::string> seen = requests();
  for (const std::string& s : startdRequests()) seen.push_back(s);
  expectGolden("w_one_down", r, seen);
}

}  // namespace
