// The cluster-metric exit in process: the exit a real child run as the
// administrative user from a folder whose name holds a blank and a shell
// character, the job stored in a real job queue, and the two roads a
// decided job leaves by recorded instead of taken.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <mutex>
#include <string>
#include <vector>

#include "schedd/tests/admin_program_test.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/store/job_queue.h"
#include "vdapi/sync/thread.h"

namespace {

// What became of one job: its road (with the cluster and the host), or
// its failure text.
struct Outcome {
  std::string road, cluster, host, message;
  bool done = false;
};

class MetricDaemon : public schedd_test::TestDaemon {
 public:
  int sendRemoteJobOut(ScheddJob* j, const char*) override { return record(j, "send", ""); }
  int forwardRemoteJobTo(ScheddJob* j, VdMachine* m, const char*) override {
    return record(j, "forward", m->name().c_str());
  }
  void endMetricJob(ScheddJob* j, const string& message) override {
    // The end first: a test that sees the outcome may empty the trees, and
    // the job must have left them by then.
    LmDaemon::endMetricJob(j, message);
    std::lock_guard<std::mutex> g(out_mu);
    outcome.message = message.c_str();
    outcome.done = true;
  }
  int startMetricThread(ScheddJob* j) override { return refuseThread ? -11 : LmDaemon::startMetricThread(j); }
  void reset() {
    std::lock_guard<std::mutex> g(out_mu);
    outcome = Outcome();
  }
  Outcome result() {
    std::lock_guard<std::mutex> g(out_mu);
    return outcome;
  }
  bool refuseThread = false;

 private:
  int record(ScheddJob* j, const char* road, const char* host) {
    std::lock_guard<std::mutex> g(out_mu);
    outcome.road = road;
    outcome.cluster = j->job()->clusterInfo()->requestedCluster().c_str();
    outcome.host = host;
    outcome.done = true;
    return 0;
  }
  std::mutex out_mu;
  Outcome outcome;
};

class ClusterMetricTest : public schedd_test::AdminProgramTest {
 protected:
  void SetUp() override {
    AdminProgramTest::SetUp();
    if (HasFatalFailure()) return;
    delete daemon_;
    metric_ = new MetricDaemon();
    daemon_ = metric_;
    daemon_->setSpool(spool_);
    useOutbound("node2");
  }
  std::string programPath() override { return dir_ + "/exit dir;x/metric"; }
  std::string extraConfig() override { return "STREAM_TIMEOUT = 1\nCLUSTER_METRIC = " + programPath() + "\n"; }
  // The multicluster: this cluster "c1" with `outbound` as its outbound
  // queue daemon, and two others.
  void useOutbound(const std::string& outbound, const std::string& metric = "") {
    std::string admin = "c1: type = cluster\n    local = true\n    outbound_hosts = " + outbound +
                        "\nc2: type = cluster\n    inbound_hosts = node2\n"
                        "c3: type = cluster\n    inbound_hosts = node2\n";
    std::string extra = "SPOOL = " + spool_ + "\nSTREAM_TIMEOUT = 1\nCLUSTER_METRIC = " +
                        (metric.empty() ? programPath() : metric) + "\n";
    ASSERT_EQ(config(configFor(admin, extra).c_str(), 0), 0);
  }
  // A stored job in the trees asking for the exit among `clusters`.
  ScheddJob* metricJob(int number, const std::vector<std::string>& clusters) {
    if (!queued_) {
      EXPECT_EQ(daemon_->createJobQueue(), nullptr);
      queued_ = true;
    }
    LmJob* j = schedd_test::makeJob(number, {STATE_IDLE});
    auto* info = new ClusterInfo();
    for (const std::string& c : clusters) info->requestedClusters().insert(string(c.c_str()));
    info->setMetricRequest(1);
    j->setClusterInfo(info);
    EXPECT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    string id = j->id();
    return daemon_->findJob(id);
  }
  // Runs the request for a new job and waits for its outcome.
  Outcome decide(int number, const std::vector<std::string>& clusters, string* refusal = nullptr) {
    ScheddJob* record = metricJob(number, clusters);
    Outcome none;
    if (!record) return none;
    string message;
    int rc = daemon_->processClusterMetric(record, message);
    record->rel_jobRef("test");
    if (rc != 0) {
      if (refusal) *refusal = message;
      none.message = message.c_str();
      none.done = true;
      return none;
    }
    EXPECT_TRUE(vd_test::waitUntil([&] { return metric_->result().done; }, 30));
    Outcome o = metric_->result();
    // The thread drops its reference after the outcome: wait for the end.
    vd_test::waitUntil([&] { return daemon_->jobIds().empty() || o.road.size() > 0; }, 10);
    return o;
  }
  bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

  MetricDaemon* metric_ = nullptr;
  bool queued_ = false;
};

// The exit's answer is the text before its first newline, taken as it is;
// a failing, killed or silent exit gives the submitter its text and ends
// the job. The answer decides the road through the outbound lookups only.
TEST_F(ClusterMetricTest, TheFirstLineChoosesAndEveryFailureEndsTheJob) {
  const struct {
    const char* what;
    const char* body;
    const char* road;     // "" when the job is ended
    const char* message;  // a part of the text when ended
  } kCases[] = {
      {"a name and a newline", "echo c2", "forward", ""},
      {"two lines", "printf 'c2\\nc3\\n'", "forward", ""},
      {"no newline", "printf c2", "forward", ""},
      {"a leading newline", "printf '\\nc2\\n'", "", "vdsubmit:  The cluster_metric installation exit returned NULL cluster name."},
      {"nothing and exit 0", "exit 0", "", "returned NULL cluster name"},
      {"a name and exit 3", "echo c2; exit 3", "", "3867-827 The job node1."},
      {"a name then a signal", "printf c2; kill -9 $$", "", "3867-827"},
      {"past the bound", "echo c2; sleep 30", "", "3867-827"},
      {"a trailing blank", "echo 'c2 '", "", "3861-256 An outbound schedd for cluster \"c2 \" is not configured."},
      {"the local cluster", "echo c1", "", "3861-256 An outbound schedd for cluster \"c1\""},
  };
  int number = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    metric_->reset();
    writeProgram(c.body);
    Outcome o = decide(number, {"c2", "c3"});
    EXPECT_EQ(o.road, c.road);
    EXPECT_TRUE(has(o.message, c.message)) << o.message;
    if (*c.road) {
      EXPECT_EQ(o.host, "node2");
      EXPECT_EQ(o.cluster, "c2");
    } else {
      EXPECT_TRUE(vd_test::waitUntil([&] { return daemon_->jobIds().empty(); }, 10));
    }
    EXPECT_EQ(argv(), "<node1." + std::to_string(number) + "><2><c2><c3>");
    daemon_->emptyTrees();
    number++;
  }
}

// An outbound host for the chosen cluster sends the job itself; a
// candidate with blanks and shell characters reaches the exit as one word;
// "any" is the count 0.
TEST_F(ClusterMetricTest, TheRoadAndTheArgumentsAsTheyCome) {
  useOutbound("node1");
  writeProgram("echo c3");
  Outcome o = decide(1, {"c3", "a b;$x"});
  EXPECT_EQ(o.road, "send");
  EXPECT_EQ(o.cluster, "c3");
  EXPECT_EQ(argv(), "<node1.1><2><c3><a b;$x>");
  daemon_->emptyTrees();
  metric_->reset();
  o = decide(2, {});
  EXPECT_EQ(o.road, "send");
  EXPECT_EQ(argv(), "<node1.2><0>");
}

// Refusals before any thread: no exit configured, an exit without its
// execute bit, and a thread that cannot start (the job's reference count
// back where it was).
TEST_F(ClusterMetricTest, RefusalsBeforeTheThread) {
  writeProgram("echo c2", 0644);
  string message;
  decide(1, {"c2", "c3"}, &message);
  EXPECT_TRUE(has(message.c_str(), "vdsubmit: 3867-826 The Schedd cannot access the cluster_metric installation exit "))
      << message.c_str();
  EXPECT_TRUE(has(message.c_str(), "errno=13")) << message.c_str();

  writeProgram("echo c2");
  metric_->refuseThread = true;
  ScheddJob* record = metricJob(2, {"c2", "c3"});
  ASSERT_NE(record, nullptr);
  int before = record->get_ref("test") - 1;
  record->rel_ref("test");
  message = "";
  EXPECT_EQ(daemon_->processClusterMetric(record, message), 3);
  EXPECT_TRUE(has(message.c_str(), "vdsubmit: 3867-827 The job node1.2 requested cluster_metric decision")) << message.c_str();
  EXPECT_EQ(record->get_ref("test") - 1, before);
  record->rel_ref("test");
  record->rel_jobRef("test");
  metric_->refuseThread = false;

  useOutbound("node2", " ");
  message = "";
  decide(3, {"c2", "c3"}, &message);
  EXPECT_TRUE(has(message.c_str(),
                  "vdsubmit: 3867-828 The job node1.3 requested cluster_metric decision, but the cluster is not "
                  "configured for CLUSTER_METRIC."))
      << message.c_str();
}

// The answer is applied only when it is stored: a store that fails ends
// the job with 3861-373, its road never taken.
TEST_F(ClusterMetricTest, AnAnswerThatCannotBeStoredEndsTheJob) {
  writeProgram("echo c2");
  ScheddJob* record = metricJob(5, {"c2", "c3"});
  ASSERT_NE(record, nullptr);
  // The queue's file replaced: every later write fails.
  ASSERT_EQ(rename((spool_ + "/job_queue.pag").c_str(), (spool_ + "/job_queue.moved").c_str()), 0);
  string message;
  ASSERT_EQ(daemon_->processClusterMetric(record, message), 0);
  record->rel_jobRef("test");
  ASSERT_TRUE(vd_test::waitUntil([&] { return metric_->result().done; }, 30));
  Outcome o = metric_->result();
  EXPECT_EQ(o.road, "");
  EXPECT_TRUE(has(o.message, "vdsubmit: 3861-373 Failure storing job node1.5 in JobQueue.")) << o.message;
}

// A job stored undecided (a restart while its exit ran) asks the exit
// again at start-up; once decided, the stored record says so, and the
// next start-up leaves it alone.
TEST_F(ClusterMetricTest, AnUndecidedJobAsksAgainAtStartUpAndADecidedOneDoesNot) {
  writeProgram("echo c2");
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  queued_ = true;
  LmJob* j = schedd_test::makeJob(4, {STATE_IDLE});
  auto* info = new ClusterInfo();
  info->requestedClusters().insert("c2");
  info->requestedClusters().insert("c3");
  info->setMetricRequest(1);
  j->setClusterInfo(info);
  ASSERT_EQ(daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); }), 0);
  delete j;
  daemon_->readJobQueue();
  ASSERT_TRUE(vd_test::waitUntil([&] { return metric_->result().done; }, 30));
  EXPECT_EQ(metric_->result().road, "forward");
  EXPECT_EQ(argv(), "<node1.4><2><c2><c3>");

  daemon_->emptyTrees();
  metric_->reset();
  writeProgram("echo c3");
  daemon_->readJobQueue();
  ASSERT_EQ(daemon_->jobIds(), std::vector<std::string>{"node1.4"});
  string id = "node1.4";
  ScheddJob* back = daemon_->findJob(id);
  ASSERT_NE(back, nullptr);
  ClusterInfo* stored = back->job()->clusterInfo();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->metricRequest(), 0);
  EXPECT_STREQ(stored->requestedCluster().c_str(), "c2");
  EXPECT_EQ(stored->requestedClusters().size(), 1);
  back->rel_jobRef("test");
  EXPECT_EQ(argv(), "");  // the exit did not run again
  EXPECT_FALSE(metric_->result().done);
}

}  // namespace
