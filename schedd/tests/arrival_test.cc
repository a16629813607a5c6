// Jobs arriving at a real Vandl_schedd: vdsubmit as the test user vdtest1
// on node2 (its stanza says schedd_host), the central manager on node1 a
// scripted peer that takes JobArrived 7.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/store/job_queue.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::ClusterProgram;
using vd_test::ScriptedPeer;
using vd_test::ScriptedRequest;
using vd_test::TestCluster;

const char* const kSchedd = VD_TEST_BIN_DIR "/Vandl_schedd";
const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status; }

std::vector<std::string> spoolNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("job", 0) == 0 && n.rfind("job_queue", 0) != 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The jobs a store holds, read back after the daemon stopped.
std::vector<std::unique_ptr<Job>>* g_scanned = nullptr;
int keepJob(Job* j) {
  g_scanned->emplace_back(j);
  return 0;
}

// What the scripted central manager received under JobArrived 7.
struct Announced {
  int word = 0;
  std::string jobId;
  bool endedByInteger = false;
};

class ArrivalTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ClusterOptions o = ClusterOptions::of(2);
    o.machine_extra[2] = "    schedd_host = true\n";
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\n" + extraConfig();
    o.debug = debugFlags();
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    ASSERT_EQ(cluster_->useAs(2), "");
    vd::installPeerAuthentication();
    chmod(work_.path().c_str(), 0755);
    cm_ = std::make_unique<ScriptedPeer>(cluster_->address(1));
    cm_->on(22, [](ScriptedRequest&) {});
    cm_->on(24, [](ScriptedRequest&) {});
    cm_->on(7, [this](ScriptedRequest& r) {
      Announced a;
      a.word = r.header.route_word;
      Element* e = nullptr;
      int got;
      while ((got = vd::receiveListElement(r.stream, e)) == 1) {
        if (Job* j = dynamic_cast<Job*>(e)) a.jobId = j->id().c_str();
        vd::freeElement(e);
        e = nullptr;
      }
      a.endedByInteger = got == 0;
      r.stream.skiprecord();
      r.answerInt(1);
      std::lock_guard<std::mutex> g(mu_);
      announced_.push_back(a);
    });
    ASSERT_EQ(cm_->start(9614), "");
  }
  virtual std::string extraConfig() { return ""; }
  virtual std::string debugFlags() { return "D_FULLDEBUG"; }
  void TearDown() override {
    cm_.reset();
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }

  ClusterProgram* startSchedd(const char* program = kSchedd) {
    ClusterProgram* d = cluster_->startDaemon(2, program);
    EXPECT_NE(d, nullptr);
    if (!d) return nullptr;
    EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", "VANDL_SCHEDD STARTING UP"), "");
    EXPECT_EQ(cluster_->waitForPort(2, 9605), "");
    return d;
  }
  void stop(ClusterProgram* d) {
    d->signal(SIGTERM);
    EXPECT_EQ(exitCode(d->waitExit(30)), 0);
  }

  vd_test::CommandResult submit(const std::string& file) {
    return vd_test::runCommand(*cluster_, 2, kVdsubmit, vd_test::asTestUser(0, {file}, work_.path()));
  }

  std::vector<Announced> announced() {
    std::lock_guard<std::mutex> g(mu_);
    return announced_;
  }
  std::string spool() { return cluster_->spoolDir(2); }
  std::vector<std::unique_ptr<Job>> storedJobs() {
    std::vector<std::unique_ptr<Job>> jobs;
    g_scanned = &jobs;
    Job* (*saved)() = Job::_allocFcn;
    Job::_allocFcn = LmJob::createLmJob;
    {
      JobQueue q((spool() + "/job_queue").c_str(), O_RDONLY, 0600);
      q.scan(keepJob);
    }
    Job::_allocFcn = saved;
    g_scanned = nullptr;
    return jobs;
  }

  std::unique_ptr<TestCluster> cluster_;
  std::unique_ptr<ScriptedPeer> cm_;
  vd_test::TempDir work_;
  std::mutex mu_;
  std::vector<Announced> announced_;
};

TEST_F(ArrivalTest, SubmittedJobIsStoredSpooledAcknowledgedAndAnnounced) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  const std::string jcf = "# @ executable = /bin/true\n# @ queue\n";
  work_.write("job.cmd", jcf, 0644);
  vd_test::CommandResult r = submit("job.cmd");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("vdsubmit: The job \"node2.1\" has been submitted."), std::string::npos) << r.out;

  EXPECT_EQ(spoolNames(spool()), (std::vector<std::string>{"job000001.ickpt.0", "job000001.jcf"}));
  EXPECT_EQ(TestCluster::read(spool() + "/job000001.ickpt.0"), TestCluster::read("/bin/true"));
  EXPECT_EQ(TestCluster::read(spool() + "/job000001.jcf"), jcf);

  ASSERT_TRUE(cm_->waitServed(7, 1));
  std::vector<Announced> a = announced();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].word, 0x23000007);
  EXPECT_EQ(a[0].jobId, "node2.1");
  EXPECT_TRUE(a[0].endedByInteger);

  // The next number rises, and keeps rising across a restart.
  r = submit("job.cmd");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"node2.2\""), std::string::npos) << r.out;
  stop(d);
  d = startSchedd();
  ASSERT_NE(d, nullptr);
  r = submit("job.cmd");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int restarted = atoi(r.out.substr(r.out.find("node2.") + 6).c_str());
  EXPECT_GT(restarted, 2) << r.out;
  stop(d);

  std::vector<std::unique_ptr<Job>> jobs = storedJobs();
  ASSERT_EQ(jobs.size(), 3u);
  const vd_test::TestUser& u = vd_test::testUser(0);
  for (auto& j : jobs) {
    SCOPED_TRACE(j->id().c_str());
    EXPECT_EQ(j->queueKey(), j->number());
    ASSERT_NE(j->credential(), nullptr);
    EXPECT_STREQ(j->credential()->userName().c_str(), u.name.c_str());
    EXPECT_EQ(j->credential()->uid(), u.uid);
    UiLink<JobStep>* c = nullptr;
    for (JobStep* s = j->firstStep(c); s; s = j->nextStep(c)) EXPECT_EQ(s->state(), STATE_IDLE);
  }
}

}  // namespace

namespace {

// The exchange from a raw submitter (arrival_client), over a table.
class ExchangeTest : public ArrivalTest {
 protected:
  std::string extraConfig() override { return ""; }

  // Runs the client as vdtest1 (or root) and returns its key=value lines.
  std::map<std::string, std::string> client(const std::string& kase, const std::string& arg = "", bool asRoot = false,
                                            const std::vector<std::string>& env = {}) {
    vd_test::CommandSpec s;
    s.env = env;
    s.args = {"node2", kase};
    if (!arg.empty()) s.args.push_back(arg);
    if (!asRoot) {
      s.uid = vd_test::testUser(0).uid;
      s.gid = vd_test::testUser(0).gid;
    }
    vd_test::CommandResult r = vd_test::runCommand(*cluster_, 2, ARRIVAL_CLIENT, s);
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
      size_t nl = r.out.find('\n', at);
      if (nl == std::string::npos) nl = r.out.size();
      std::string line = r.out.substr(at, nl - at);
      size_t eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
      at = nl + 1;
    }
    out["status"] = std::to_string(r.status);
    out["err"] = r.err;
    return out;
  }
  std::vector<std::string> filesOf(int key) {
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", key);
    std::vector<std::string> out;
    for (const std::string& n : spoolNames(spool())) {
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
  }
};

struct ExchangeCase {
  const char* name;
  const char* kase;
  const char* ack1;
  const char* ack2;  // "" : none read
  bool stored;
  std::vector<std::string> files;  // suffixes after "job%06d."
};

TEST_F(ExchangeTest, EachCaseEndsAsItShouldAndTheDaemonServesOn) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  const ExchangeCase cases[] = {
      {"Plain", "plain", "1", "1", true, {"ickpt.0", "jcf"}},
      {"MacrosLeftToTheDaemon", "macros", "1", "1", true, {"ickpt.0", "jcf"}},
      {"Version99SendsNoFlag", "v99", "1", "1", true, {"ickpt.0"}},
      {"FlagZeroLeavesNoCommandFile", "noflag", "1", "1", true, {"ickpt.0"}},
      {"ARelativeClusterFileNameGets2AndAReason", "clusterinput", "1", "2", false, {}},
      {"AnotherUid", "otheruid", "0", "", false, {}},
      {"AnotherHost", "otherhost", "0", "", false, {}},
      {"ANumberNotHandedOut", "unknown", "0", "", false, {}},
      {"TwoStepsOfOneId", "dupstep", "0", "", false, {}},
      {"AStepNotIdle", "notidle", "0", "", false, {}},
      {"AStepDispatchedBefore", "dispatched", "0", "", false, {}},
      {"AClusterRecord", "cluster", "0", "", false, {}},
      // Admitted, then ended by the cluster-metric exit this cluster lacks.
      {"AMetricRequestWithoutTheExit", "metric", "1", "1", false, {}},
      {"ABodyBeyondItsSize", "oversize", "1", "0", false, {}},
  };
  std::set<int> storedKeys;
  int macrosKey = 0;
  for (const ExchangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> out = client(c.kase);
    int key = atoi(out["number"].c_str());
    ASSERT_GT(key, 0) << out["err"];
    EXPECT_EQ(out["ack1"], c.ack1);
    EXPECT_EQ(out["ack2"], c.ack2);
    if (std::string(c.kase) == "plain") {
      EXPECT_EQ(out["ack1bytes"], "8000000400000001");
    }
    if (std::string(c.kase) == "clusterinput") {
      EXPECT_NE(out["reason"].find("The cluster_input_file pair \"/gpfs/in.dat, in.dat\""), std::string::npos)
          << out["reason"];
      EXPECT_NE(out["reason"].find("both names must be absolute paths"), std::string::npos) << out["reason"];
    }
    std::vector<std::string> expected;
    char prefix[32];
    snprintf(prefix, sizeof prefix, "job%06d.", key);
    for (const std::string& f : c.files) expected.push_back(prefix + f);
    EXPECT_EQ(filesOf(key), expected);
    if (c.stored) storedKeys.insert(key);
    if (std::string(c.kase) == "macros") macrosKey = key;
    EXPECT_TRUE(d->running());
  }
  // A number handed to another submitter, and one used twice.
  std::map<std::string, std::string> root = client("numberonly", "", true);
  std::map<std::string, std::string> other = client("given", root["number"]);
  EXPECT_EQ(other["ack1"], "0");
  std::map<std::string, std::string> twice = client("twice");
  EXPECT_EQ(twice["ack1"], "0");  // the second round's answer is printed last
  storedKeys.insert(atoi(twice["number"].c_str()));
  EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", "refused: its number was handed to another submitter"), "");
  EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD",
                                 "requested cluster_metric decision, but the cluster is not configured for "
                                 "CLUSTER_METRIC."),
            "");
  stop(d);

  std::set<int> keys;
  for (auto& j : storedJobs()) {
    keys.insert(j->queueKey());
    if (j->queueKey() != macrosKey) continue;
    // Stored with its macros expanded; the unknown one as written.
    UiLink<JobStep>* c = nullptr;
    EXPECT_STREQ(j->firstStep(c)->stepVars().outputFile().c_str(),
                 ("node2." + std::to_string(macrosKey) + ".0.$(nosuch).out").c_str());
  }
  EXPECT_EQ(keys, storedKeys);
}

// A job's cluster input files are copied by the user proxy as the job's
// owner while the submitter waits: a copy that works is acknowledged 1 and
// the job is queued; a source the owner cannot read is refused with 2 and
// the proxy's reason, nothing is queued, and the running name keeps what
// the owner had there.
class StagingArrivalTest : public ExchangeTest {
 protected:
  std::string extraConfig() override {
    vd_test::copyForAnyUser(VD_TEST_BIN_DIR "/vduserproxy", work_.file("bin"));
    return "BIN = " + work_.file("bin") + "\n";
  }
  std::string owned(const std::string& name, const std::string& text, int mode, bool root = false) {
    std::string path = work_.write(name, text, mode);
    const vd_test::TestUser& u = vd_test::testUser(0);
    if (!root && chown(path.c_str(), u.uid, u.gid) != 0) ADD_FAILURE() << path;
    chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }
};

TEST_F(StagingArrivalTest, ClusterInputFilesAreCopiedAsTheOwnerOrTheJobIsRefusedWithTheReason) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  const vd_test::TestUser& u = vd_test::testUser(0);
  std::string stage = work_.file("stage");
  ASSERT_EQ(mkdir(stage.c_str(), 0755), 0);
  ASSERT_EQ(chown(stage.c_str(), u.uid, u.gid), 0);
  std::string in = owned("in.dat", "input bytes", 0640);
  std::map<std::string, std::string> out =
      client("clusterinput", "", false, {"VD_CLUSTER_INPUT=" + in + "|" + stage + "/in.dat"});
  EXPECT_EQ(out["ack2"], "1") << out["reason"];
  EXPECT_EQ(TestCluster::read(stage + "/in.dat"), "input bytes");
  struct stat st {};
  ASSERT_EQ(stat((stage + "/in.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u.uid);
  int copied = atoi(out["number"].c_str());

  std::string earlier = owned("stage/secret", "the owner's own", 0644);
  std::string secret = owned("secret", "root's", 0600, true);
  out = client("clusterinput", "", false, {"VD_CLUSTER_INPUT=" + secret + "|" + earlier});
  EXPECT_EQ(out["ack2"], "2");
  EXPECT_NE(out["reason"].find("3867-890"), std::string::npos) << out["reason"];
  EXPECT_NE(out["reason"].find("is unable to open input file " + secret), std::string::npos) << out["reason"];
  int refused = atoi(out["number"].c_str());
  EXPECT_EQ(filesOf(refused), std::vector<std::string>{});
  // The refused job's spool is cleared, and the running name is the
  // owner's own file: it is not taken for a copy.
  EXPECT_EQ(TestCluster::read(earlier), "the owner's own");
  stop(d);
  std::set<int> keys;
  for (auto& j : storedJobs()) keys.insert(j->queueKey());
  EXPECT_EQ(keys, (std::set<int>{copied}));
}

// An interactive job's heartbeat on a fast clock (one check a second).
class HeartbeatTest : public ExchangeTest {
 protected:
  std::string extraConfig() override { return "TIMER_SCALE = 60\n"; }
  std::string debugFlags() override { return "D_FULLDEBUG D_SCHEDD"; }
};

// The API process is checked while it takes connections; once it stops,
// three failed attempts complete the job once and the job leaves the queue.
TEST_F(HeartbeatTest, AnApiProcessThatStopsAnsweringHasItsJobCompletedOnce) {
  ScriptedPeer api(cluster_->address(2));
  ASSERT_EQ(api.start(12345), "");
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> out = client("api");
  int number = atoi(out["number"].c_str());
  ASSERT_GT(number, 0) << out["err"];
  ASSERT_EQ(out["ack1"], "1");
  const std::string id = "node2." + std::to_string(number);
  // Two checks that found the process there.
  EXPECT_TRUE(api.waitFor([&] { return api.connections() >= 2; }, 60)) << api.connections();
  api.stop();
  const std::string gone = "HEARTBEAT: API Process not responding. Job " + id + " submission time ";
  EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", gone, 60), "");
  EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", "TERMINATE_JOB: Job " + id + " is terminating.", 60), "");
  stop(d);
  std::string log = TestCluster::read(cluster_->logFile(2, "SCHEDD"));
  size_t n = 0;
  for (size_t at = log.find(gone); at != std::string::npos; at = log.find(gone, at + 1)) n++;
  EXPECT_EQ(n, 1u) << "the job was completed more than once";
  EXPECT_NE(log.find("schedd shutting down with 0 jobs on the queue"), std::string::npos);
  EXPECT_TRUE(storedJobs().empty());
}

}  // namespace

namespace {

// Through a daemon whose credential receipt fails.
class CredentialTest : public ExchangeTest {
 protected:
  void SetUp() override {
    mail_ = std::string("/tmp/vdcredmail.") + std::to_string(getpid());
    mkdir(mail_.c_str(), 0777);
    chmod(mail_.c_str(), 0777);
    std::string script = mail_ + "/mail.sh";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nf=%s/mail.$(date +%%s%%N)\necho \"$@\" > $f\ncat >> $f\n", mail_.c_str());
    fclose(f);
    chmod(script.c_str(), 0755);
    ExchangeTest::SetUp();
  }
  void TearDown() override {
    ExchangeTest::TearDown();
    std::string cmd = "rm -rf " + mail_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string extraConfig() override { return "VANDL_ADMIN = root\nMAIL = " + mail_ + "/mail.sh\n"; }
  // The first line (the recipients) of each mail, in the order sent.
  std::vector<std::string> mailTo() {
    std::vector<std::string> names;
    if (DIR* d = opendir(mail_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "mail.", 5) == 0 && strcmp(e->d_name, "mail.sh") != 0) names.push_back(e->d_name);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> to;
    for (const std::string& n : names) {
      std::string text = TestCluster::read(mail_ + "/" + n);
      to.push_back(text.substr(0, text.find('\n')));
    }
    return to;
  }
  std::string mail_;
};

TEST_F(CredentialTest, AFailedCredentialHoldsALocalJobAndNotRunsAnApiJob) {
  ClusterProgram* d = startSchedd(CREDENTIAL_DAEMON);
  ASSERT_NE(d, nullptr);
  const std::string user = vd_test::testUser(0).name;
  std::map<std::string, std::string> first = client("plain");
  EXPECT_EQ(first["ack2"], "1");
  std::map<std::string, std::string> second = client("plain");
  EXPECT_EQ(second["ack2"], "1");
  ASSERT_TRUE(cm_->waitServed(7, 2));
  std::map<std::string, std::string> api = client("api");
  EXPECT_EQ(api["ack1"], "1");
  EXPECT_EQ(api["ack2"], "1");

  // Mail is sent by its own child: wait for both.
  for (int i = 0; i < 1200 && mailTo().size() < 2; ++i) usleep(50000);
  std::vector<std::string> to = mailTo();
  ASSERT_EQ(to.size(), 2u);
  EXPECT_NE(to[0].find("root"), std::string::npos) << to[0];
  EXPECT_NE(to[0].find(user), std::string::npos) << to[0];
  EXPECT_EQ(to[1].find("root"), std::string::npos) << to[1];
  EXPECT_NE(to[1].find(user), std::string::npos) << to[1];
  stop(d);
  EXPECT_TRUE(cm_->waitServed(7, 2));
  EXPECT_EQ(cm_->served(7), 2);

  int apiNumber = atoi(api["number"].c_str());
  for (auto& j : storedJobs()) {
    SCOPED_TRACE(j->id().c_str());
    UiLink<JobStep>* c = nullptr;
    for (JobStep* s = j->firstStep(c); s; s = j->nextStep(c)) {
      if (j->number() == apiNumber) {
        EXPECT_EQ(s->state(), STATE_NOT_RUN);
        EXPECT_EQ(s->completionCode(), 1002);
      } else {
        EXPECT_EQ(s->state(), STATE_IDLE);
        EXPECT_EQ(s->stepVars().hold(), HOLD_USER);
        EXPECT_NE(s->flags() & 0x10u, 0u);
      }
    }
  }
}

}  // namespace

namespace {

// Many submitters at once while the daemon is killed at random moments
// and restarted: what was acknowledged survives whole, nothing half-made
// stays, and no job that vdsubmit reported as not submitted is queued.
TEST_F(ArrivalTest, KilledAtRandomMomentsTheDaemonKeepsEveryAcknowledgedJobWhole) {
  const std::string jcf = "# @ executable = /bin/true\n# @ queue\n";
  work_.write("job.cmd", jcf, 0644);
  const vd_test::TestUser& u = vd_test::testUser(0);
  std::vector<std::string> acknowledged, notSubmitted;
  unsigned seed = static_cast<unsigned>(time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kRounds = 3, kSubmitters = 8;
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<vd_test::RunningCommand>> runs;
    for (int i = 0; i < kSubmitters; ++i) {
      vd_test::CommandSpec s;
      s.args = {"job.cmd"};
      s.uid = u.uid;
      s.gid = u.gid;
      s.cwd = work_.path();
      s.env = {"TMPDIR=" + work_.path()};
      runs.push_back(std::make_unique<vd_test::RunningCommand>(*cluster_, 2, kVdsubmit, s));
    }
    usleep(100000 + rand_r(&seed) % 900000);
    d->signal(SIGKILL);
    d->waitExit(30);
    for (auto& r : runs) {
      vd_test::CommandResult res = r->finish(60);
      if (res.status != 0) {
        // A submission reported as not submitted names its job when it
        // had a number: that job must not be queued.
        size_t at = res.err.find("job node2.");
        if (res.err.find("3861-051") != std::string::npos && at != std::string::npos) {
          size_t end = res.err.find_first_not_of("0123456789", at + 10);
          notSubmitted.push_back(res.err.substr(at + 4, end - at - 4));
        }
        continue;
      }
      size_t at = res.out.find("\"node2.");
      ASSERT_NE(at, std::string::npos) << res.out;
      acknowledged.push_back(res.out.substr(at + 1, res.out.find('"', at + 1) - at - 1));
    }
    d = startSchedd();
    ASSERT_NE(d, nullptr);
  }
  stop(d);

  std::set<std::string> unique(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(unique.size(), acknowledged.size()) << "a number was handed out twice";
  std::set<std::string> stored;
  std::set<int> keys;
  for (auto& j : storedJobs()) {
    stored.insert(j->id().c_str());
    keys.insert(j->queueKey());
    char exe[32];
    snprintf(exe, sizeof exe, "job%06d.ickpt.0", j->queueKey());
    EXPECT_EQ(TestCluster::read(spool() + "/" + exe), TestCluster::read("/bin/true")) << j->id().c_str();
  }
  for (const std::string& id : acknowledged) EXPECT_TRUE(stored.count(id)) << id << " was acknowledged and lost";
  for (const std::string& id : notSubmitted) EXPECT_FALSE(stored.count(id)) << id << " was reported not submitted";
  for (const std::string& n : spoolNames(spool())) {
    EXPECT_EQ(n.find(".tmp"), std::string::npos) << n;
    EXPECT_TRUE(keys.count(atoi(n.c_str() + 3))) << n << " belongs to no stored job";
  }
}

}  // namespace

namespace {

// Transfers that break: nothing of the job stays, and its end is recorded
// once in the history file.
class BrokenTransferTest : public ExchangeTest {
 protected:
  void SetUp() override {
    history_ = std::string("/tmp/vdhist.") + std::to_string(getpid());
    mkdir(history_.c_str(), 0755);
    ExchangeTest::SetUp();
  }
  void TearDown() override {
    ExchangeTest::TearDown();
    std::string cmd = "rm -rf " + history_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string extraConfig() override { return "ACCT = A_ON\nHISTORY = " + historyFile() + "\n"; }
  virtual std::string historyFile() { return history_ + "/history"; }
  std::vector<std::string> historyIds() {
    std::vector<std::string> ids;
    Job* (*saved)() = Job::_allocFcn;
    Job::_allocFcn = LmJob::createLmJob;
    HistoryReader r;
    if (r.open(historyFile().c_str()) == 0) {
      Job* j = nullptr;
      while (r.next(j) == 1) {
        ids.push_back(j->id().c_str());
        vd::freeElement(j);
      }
    }
    Job::_allocFcn = saved;
    return ids;
  }
  std::string history_;
};

TEST_F(BrokenTransferTest, NothingOfTheJobStaysAndItsEndIsRecordedOnce) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> before = client("plain");
  ASSERT_EQ(before["ack2"], "1");
  int kept = atoi(before["number"].c_str());
  std::vector<std::string> ended;
  // "leave": every file arrived whole, but the submitter left before the
  // second acknowledgement; it is answered 0 and nothing of the job stays.
  for (const char* kase : {"cutsecond", "oversize", "leave"}) {
    SCOPED_TRACE(kase);
    std::map<std::string, std::string> out = client(kase);
    int key = atoi(out["number"].c_str());
    ASSERT_GT(key, 0);
    EXPECT_EQ(out["ack1"], "1");
    EXPECT_NE(out["ack2"], "1");
    const std::string id = "node2." + out["number"];
    ended.push_back(id);
    ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "Job " + id + ", jobRef count decremented to 0. Job deleted."), "");
    if (std::string(kase) == "leave") {
      EXPECT_EQ(out["ack2"], "0");
      EXPECT_NE(TestCluster::read(cluster_->logFile(2, "SCHEDD"))
                    .find("JOB_ARRIVED: The submitter of job " + id +
                          " left before its files were acknowledged; the job is removed."),
                std::string::npos);
    }
    EXPECT_TRUE(filesOf(key).empty());
    EXPECT_TRUE(d->running());
  }
  // The queue holds only the job that was acknowledged, and the central
  // manager hears only of it.
  vd_test::CommandSpec query;
  query.args = {"node2", "0x1"};
  vd_test::CommandResult listed = vd_test::runCommand(*cluster_, 2, QUERY_CLIENT, query);
  std::vector<std::string> queued;
  for (size_t at = listed.out.find("job="); at != std::string::npos; at = listed.out.find("\njob=", at + 1)) {
    size_t from = listed.out.find('=', at) + 1;
    queued.push_back(listed.out.substr(from, listed.out.find(' ', from) - from));
  }
  EXPECT_EQ(queued, std::vector<std::string>{"node2." + before["number"]}) << listed.out << listed.err;
  EXPECT_TRUE(vd_test::waitUntil([&] { return !announced().empty(); }, 30)) << "no JobArrived reached it";
  stop(d);
  std::vector<std::string> told;
  for (const Announced& a : announced()) told.push_back(a.jobId);
  EXPECT_EQ(told, std::vector<std::string>{"node2." + before["number"]});
  EXPECT_EQ(historyIds(), ended);
  std::set<int> keys;
  for (auto& j : storedJobs()) keys.insert(j->queueKey());
  EXPECT_EQ(keys, std::set<int>{kept});
  EXPECT_EQ(filesOf(kept), (std::vector<std::string>{"job" + std::string(6 - std::to_string(kept).size(), '0') +
                                                         std::to_string(kept) + ".ickpt.0",
                                                     "job" + std::string(6 - std::to_string(kept).size(), '0') +
                                                         std::to_string(kept) + ".jcf"}));
}

// The history file in a folder that does not exist yet: the first job that
// ends logs the failed write and turns job accounting off (one line, one
// mail), the next writes nothing; once the folder exists, a SIGHUP turns
// accounting on again and the next job's end is written.
class MissingHistoryTest : public BrokenTransferTest {
 protected:
  std::string historyFile() override { return history_ + "/later/history"; }
  std::string extraConfig() override {
    return BrokenTransferTest::extraConfig() + "VANDL_ADMIN = root\nMAIL = /bin/true\n";
  }
  int logCount(const std::string& text) {
    std::string l = TestCluster::read(cluster_->logFile(2, "SCHEDD"));
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
  }
  // A job that breaks off its transfer and so ends at once; its number.
  std::string endOne() {
    std::map<std::string, std::string> out = client("cutsecond");
    EXPECT_EQ(out["ack1"], "1");
    EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD",
                                   "Job node2." + out["number"] + ", jobRef count decremented to 0. Job deleted."),
              "");
    return out["number"];
  }
};

TEST_F(MissingHistoryTest, AFailedWriteIsLoggedOnceAndASighupWritesAgain) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  std::string first = endOne();
  EXPECT_EQ(logCount("Writing node2." + first + "["), 1);
  EXPECT_EQ(logCount("to history file FAILED, errno = 2.\n"), 1);
  std::string second = endOne();
  EXPECT_EQ(logCount("Writing node2." + second + "["), 0);
  EXPECT_EQ(logCount("to history file FAILED"), 1);

  ASSERT_EQ(mkdir((history_ + "/later").c_str(), 0755), 0);
  int readings = logCount("init_wakeup_timers: ");
  d->signal(SIGHUP);
  for (int i = 0; i < 2000 && logCount("init_wakeup_timers: ") <= readings; ++i) usleep(10000);
  ASSERT_GT(logCount("init_wakeup_timers: "), readings) << "the SIGHUP's reading did not end within 20 s";
  std::string third = endOne();
  stop(d);
  EXPECT_EQ(logCount("to history file FAILED"), 1);
  EXPECT_EQ(historyIds(), std::vector<std::string>{"node2." + third});
}

// The spool on a small file system that an executable overfills.
class FullSpoolTest : public BrokenTransferTest {
 protected:
  void SetUp() override {
    // A mount namespace of this test process alone: the tmpfs goes with it.
    // (The test's folders are under /tmp.)
    ASSERT_EQ(vd_test::enterPrivateMountNamespace("/tmp"), "");
    BrokenTransferTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mount("tmpfs", spool().c_str(), "tmpfs", 0, "size=6m,mode=0755"), 0) << strerror(errno);
  }
};

TEST_F(FullSpoolTest, AnExecutableThatOverfillsTheSpoolLeavesNothingBehind) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> before = client("plain");
  ASSERT_EQ(before["ack2"], "1");
  int kept = atoi(before["number"].c_str());
  std::map<std::string, std::string> out = client("big", "16");
  int key = atoi(out["number"].c_str());
  ASSERT_GT(key, 0);
  EXPECT_EQ(out["ack1"], "1");
  EXPECT_NE(out["ack2"], "1");
  ASSERT_EQ(cluster_->waitForLog(2, "SCHEDD", "Job node2." + out["number"] + ", jobRef count decremented to 0. Job deleted."), "");
  EXPECT_TRUE(filesOf(key).empty());
  EXPECT_EQ(filesOf(kept).size(), 2u);
  stop(d);
  EXPECT_EQ(historyIds(), std::vector<std::string>{"node2." + out["number"]});
  std::set<int> keys;
  for (auto& j : storedJobs()) keys.insert(j->queueKey());
  EXPECT_EQ(keys, std::set<int>{kept});
}

// A spool filled to its last byte: GetJobid gives no number and says why,
// a full disk and not a drain, and the daemon's log names the errno.
TEST_F(FullSpoolTest, AFullDiskGivesNoJobNumberAndNamesTheError) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> first = client("numberonly");
  ASSERT_GT(atoi(first["number"].c_str()), 0);
  // The rest of the file system taken, byte by byte to the end.
  std::string filler = spool() + "/filler";
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<char> block(64 * 1024, 'x');
  for (size_t size = block.size(); size > 0;) {
    if (write(fd, block.data(), size) < 0) size /= 2;
  }
  close(fd);
  // The numbers of the block recorded at the first go first; then a new
  // block cannot be recorded.
  std::string number;
  for (int i = 0; i < 70 && number != "-2"; ++i) number = client("numberonly")["number"];
  EXPECT_EQ(number, "-2");
  EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD",
                                 "GET_JOBID: Cannot record the next job numbers: No space left on device (errno 28)"),
            "");
  EXPECT_EQ(TestCluster::read(cluster_->logFile(2, "SCHEDD")).find("Schedd is drained"), std::string::npos);
  unlink(filler.c_str());
  stop(d);
}

}  // namespace

namespace {

// The spool deleted under a running queue daemon: its job queue is lost.
// Nothing is acknowledged after the deletion, the administrators hear of
// it once, and after a restart with a new, empty queue the numbers go on
// above the old ones, whether the history lies outside the spool (gone
// with it) or not: the bound of the numbers is kept in LOG.
class LostQueueTest : public BrokenTransferTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BrokenTransferTest::SetUp();
    if (IsSkipped() || HasFatalFailure() || !GetParam()) return;
    // The later line wins: the history goes into the spool.
    vd_test::ClusterOptions o = cluster_->options();
    o.config_extra += "HISTORY = " + spool() + "/history\n";
    cluster_->rewrite(o);
  }
  std::string extraConfig() override {
    std::string box = history_ + "/mail";
    mkdir(box.c_str(), 01777);
    chmod(box.c_str(), 01777);  // the mail program runs as an ordinary user
    std::string mailer = history_ + "/mail.sh";
    FILE* f = fopen(mailer.c_str(), "w");
    if (f) {
      fprintf(f, "#!/bin/sh\ncat > %s/mail.$$\n", box.c_str());
      fclose(f);
    }
    chmod(mailer.c_str(), 0755);
    return BrokenTransferTest::extraConfig() + "VANDL_ADMIN = root\nMAIL = " + mailer + "\n";
  }
  int mails() {
    int n = 0;
    DIR* d = opendir((history_ + "/mail").c_str());
    while (dirent* e = d ? readdir(d) : nullptr) n += e->d_name[0] != '.';
    if (d) closedir(d);
    return n;
  }
};

TEST_P(LostQueueTest, NothingIsAcknowledgedIntoADeletedQueueAndNoNumberComesTwice) {
  ClusterProgram* d = startSchedd();
  ASSERT_NE(d, nullptr);
  int highest = 0;
  for (int i = 0; i < 3; ++i) {
    std::map<std::string, std::string> out = client("plain");
    ASSERT_EQ(out["ack2"], "1") << out["err"];
    highest = std::max(highest, atoi(out["number"].c_str()));
  }
  // The spool goes and comes back empty, as an administrator might do it.
  struct stat was{};
  ASSERT_EQ(stat(spool().c_str(), &was), 0);
  ASSERT_EQ(system(("rm -rf " + spool()).c_str()), 0);
  ASSERT_EQ(mkdir(spool().c_str(), was.st_mode & 07777), 0);
  ASSERT_EQ(chown(spool().c_str(), was.st_uid, was.st_gid), 0);
  for (int i = 0; i < 2; ++i) {
    std::map<std::string, std::string> out = client("plain");
    EXPECT_NE(out["ack1"], "1") << "number " << out["number"];
    EXPECT_NE(out["ack2"], "1") << "number " << out["number"];
  }
  EXPECT_EQ(cluster_->waitForLog(2, "SCHEDD", "the queue opened there is lost"), "");
  EXPECT_TRUE(vd_test::waitUntil([&] { return mails() >= 1; }, 20)) << "no mail to the administrators";
  EXPECT_EQ(mails(), 1);

  // A crash, and a start on the empty spool: a new queue, new numbers.
  d->signal(SIGKILL);
  d->waitExit(30);
  d = startSchedd();
  ASSERT_NE(d, nullptr);
  std::map<std::string, std::string> out = client("plain");
  ASSERT_EQ(out["ack2"], "1") << out["err"];
  EXPECT_GT(atoi(out["number"].c_str()), highest);
  stop(d);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LostQueueTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "HistoryInTheSpool" : "HistoryOutsideTheSpool");
                         });

}  // namespace
