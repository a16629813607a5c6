// A parallel step on the real machine daemon and starter: the starter
// fetches the whole job from the queue daemon (88), reports READY and
// starts the master only on the InitiateExecutable (64) the machine
// daemon relays. The master stands in for the parallel environment: it
// passes descriptors over the descriptor socket (pos_client) and the
// tasks run on them.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "starter/tests/job_chain_fixture.h"
#include "tests/support/test_users.h"

namespace {

using job_chain_test::JobChainTest;
using startd_test::Report;

class JobChainParallelTest : public JobChainTest {
 protected:
  void SetUp() override {
    JobChainTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seen_ = sharedFolder("seen");
    client_ = vd_test::copyForAnyUser(VD_POS_CLIENT, files_.file("pos_client"));
    // The whole job, as the queue daemon writes it for the master's node.
    schedd_stream_->on(vd::kCmdSendJobStep, [this](vd_test::ScriptedRequest& r) {
      std::string id;
      if (!r.readString(id)) return;
      r.stream.skiprecord();
      r.answerInt(1);
      Job* job = parallelJob(number_);
      r.stream.encode();
      r.stream.setRouteWord(vd::routeWord(vd::kWriterQueueDaemon, vd::kDestStarter, vd::kCmdSendJobStep));
      Element* e = job;
      bool sent = r.stream.route(e) && r.stream.endofrecord(1);
      delete job;
      if (!sent) return;
      r.stream.decode();
      int ack = 0;
      xdr_int(r.stream.xdrs(), &ack);
      r.stream.skiprecord();
    });
  }

  // A parallel step of vdtest1: the master task (instance -1) and a
  // parallel task of two instances, all on node2.
  Job* parallelJob(int number) {
    Job* job = serialJob(number);
    JobStep* step = firstStep(job);
    step->setMode(1);
    step->stepVars().setNotification(2);
    setIwd(job, iwd_);
    UiLink<Node>* nc = nullptr;
    Node* n = step->nodes().list().next(nc);
    UiLink<Task>* tc = nullptr;
    Task* master = n->tasks().list().next(tc);
    UiLink<TaskInstance>* ic = nullptr;
    master->instances().list().next(ic)->taskId(-1);
    Task* t = new Task();
    t->parallelType(Task::PARALLEL);
    for (int i = 0; i < 2; ++i) {
      TaskInstance* ti = new TaskInstance();
      ti->taskId(i);
      ti->machine(string("node2"), nullptr);
      t->instances().append(ti);
    }
    n->addTask(t);
    job->submitHost() = "node1";
    return job;
  }

  // Starts parallel step `number_` (id `id`) and, once the machine daemon
  // has reported it READY (2), orders its executable started: "" or what
  // failed.
  std::string startWhenReady(const std::string& id) {
    if (jobStart(parallelJob(number_)) != 1) return "the JobStart was not taken";
    std::string why = waitFor([&] {
      std::vector<int> s = states(id);
      return std::find(s.begin(), s.end(), 2) != s.end();
    });
    if (!why.empty()) return "no READY report: " + why;
    if (order(vd::kCmdInitiateExecutable, id) != 1) return "the start order was not taken";
    return "";
  }

  std::string seen_, client_;
  int number_ = 0;
};

TEST_F(JobChainParallelTest, TheMasterStartsOnTheRelayedOrderAndRunsTasksOnPassedDescriptors) {
  const std::string box = sharedFolder("mail");
  std::ofstream(files_.file("mail.sh")) << "#!/bin/sh\ncat > " << box << "/mail.$$\n";
  chmod(files_.file("mail.sh").c_str(), 0755);
  addConfig("MAIL = " + files_.file("mail.sh") + "\nVANDL_USERID = root\n");
  // The prolog holds the step before READY until the test lets it go.
  std::string release = seen_ + "/release";
  std::string stanza = programFolder() + "    JOB_PROLOG = " +
                       witness("prolog", seen_ + "/prolog",
                               "echo $PPID > " + seen_ + "/starter\n"
                               "i=0\nwhile [ ! -e " + release + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n") +
                       "\n";
  ASSERT_EQ(startStartd(stanza), "");
  // The master: an unknown task, task 0 (which runs until the master got
  // the answer for a second start of it), task 0 again while it runs.
  const std::string pos = cluster_->commDir(2) + "/.${PPID}_pos_sun";
  program("#!/bin/sh\ncd " + seen_ + "\n" +
          client_ + " " + pos + " 76 9 'echo never' > unknown\n" +
          client_ + " " + pos + " 76 0 'echo task-output; i=0; while [ ! -e " + seen_ +
          "/again.done ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done' > task0 &\n" +
          "i=0\nwhile ! grep -q answer task0 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" +
          client_ + " " + pos + " 76 0 'echo twice' > again\ntouch again.done\n" + "wait\nexit 0\n");
  number_ = 1000;
  const std::string id = stepIdOf(number_);
  ASSERT_EQ(jobStart(parallelJob(number_)), 1);
  ASSERT_EQ(vd_test::TestCluster::waitForText(seen_ + "/starter", "\n", 30), "");
  pid_t starter = atoi(vd_test::TestCluster::read(seen_ + "/starter").c_str());
  ASSERT_GT(starter, 1);
  const std::string log = starterLog(starter);
  // An order that comes before READY is logged with the state and kept
  // by the machine daemon until the step is ready.
  std::string path = cluster_->commDir(2) + "/." + std::to_string(starter) + "_startd_sun";
  {
    string why;
    auto c = vd::OutboundConnection::openUnix(path.c_str(), 10, &why);
    ASSERT_TRUE(c) << why.c_str();
    string sid(id.c_str());
    ASSERT_TRUE(c->beginTransaction(vd::kCmdInitiateExecutable, 0x45000000 | vd::kCmdInitiateExecutable));
    ASSERT_TRUE(c->stream().route(sid) && c->stream().endofrecord(1));
    ASSERT_TRUE(c->beginTransaction(vd::kCmdEndConnection, 0) && c->stream().endofrecord(1));
  }
  EXPECT_EQ(vd_test::TestCluster::waitForText(
                log, "Ignoring request to start executable because step is not in a READY state (state = Pending)", 20),
            "");
  EXPECT_EQ(order(vd::kCmdInitiateExecutable, id), 1);
  std::ofstream(release) << "go\n";
  ASSERT_EQ(waitFor([&] {
              std::vector<int> s = states(id);
              return std::find(s.begin(), s.end(), 2) != s.end();
            }),
            "");
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 11) << r.message;
  EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/unknown"), "answer=-1\n");
  EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/again"), "answer=-2\n");
  EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/task0"), "answer=0\noutput=task-output\n");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": MasterTaskStarted"), "");
  EXPECT_EQ(cluster_->waitForLog(2, "STARTD", id + ": UserTasksTerminated"), "");
  std::string mail;
  ASSERT_EQ(waitFor([&] {
              mail = mailText(box);
              return mail.find("Host Name:") != std::string::npos;
            }),
            "");
  EXPECT_NE(mail.find("Parallel"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Host Name:"), std::string::npos) << mail;
  EXPECT_NE(mail.find("\nnode2"), std::string::npos) << mail;
}

// The descriptor socket answers by the step's state: SpawnParallelTaskManagerCmd
// (130) starts one process for the tasks of this single host; while the
// step is preempted a passed descriptor gets no answer; once the step has
// ended (a remove order the master outlives) it gets -8 and starts nothing.
TEST_F(JobChainParallelTest, PassedDescriptorsAreAnsweredByTheStepsState) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string pos = cluster_->commDir(2) + "/.${PPID}_pos_sun";
  auto waitFile = [](const std::string& name) {
    return "i=0\nwhile [ ! -e " + name + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n";
  };
  program("#!/bin/sh\ncd " + seen_ + "\necho $PPID > starter\n" +
          "trap '" + client_ + " " + pos + " 76 1 \"echo never\" > ended; exit 0' TERM\n" +
          client_ + " " + pos + " 130 -1 'echo all-tasks' > spawn\n" + waitFile("preempted") +
          client_ + " " + pos + " 76 1 'echo never' > while-preempted\necho done > asked\n" +
          "i=0\nwhile [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n");
  number_ = 1001;
  const std::string id = stepIdOf(number_);
  ASSERT_EQ(startWhenReady(id), "");
  ASSERT_EQ(vd_test::TestCluster::waitForText(seen_ + "/spawn", "output=", 30), "");
  EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/spawn"), "answer=0\noutput=all-tasks\n");
  pid_t starter = atoi(vd_test::TestCluster::read(seen_ + "/starter").c_str());
  ASSERT_GT(starter, 1);
  const std::string log = starterLog(starter);
  EXPECT_EQ(vd_test::TestCluster::waitForText(log, "All parallel task started, command = echo all-tasks", 20), "");

  order(vd::kCmdJobPreempt, id);
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "Received PREEMPT JOB command.", 20), "");
  std::ofstream(seen_ + "/preempted") << "now\n";
  ASSERT_EQ(vd_test::TestCluster::waitForText(seen_ + "/asked", "done", 30), "");
  EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/while-preempted"), "answer=-99\n");
  EXPECT_EQ(vd_test::TestCluster::waitForText(log, "ParallelMgr::runSlaveTask() state is PREEMPTED, returning", 20),
            "");

  order(vd::kCmdJobResume, id);
  ASSERT_EQ(vd_test::TestCluster::waitForText(log, "Received UNPREEMPT JOB command.", 20), "");
  order(vd::kCmdStartdRemove, id);
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 13) << r.message;
  EXPECT_EQ(vd_test::TestCluster::read(seen_ + "/ended"), "answer=-8\n");
  EXPECT_EQ(vd_test::TestCluster::read(log).find("command = echo never"), std::string::npos);
}

// A hard limit ends a parallel step 13 with SIGTERM, the parallel steps'
// hard-limit signal; a second limit once the step has ended only logs.
TEST_F(JobChainParallelTest, AHardLimitEndsTheStepWithSigtermAndALaterOneOnlyLogs) {
  ASSERT_EQ(startStartd(programFolder()), "");
  program("#!/bin/sh\ncd " + seen_ + "\necho $PPID > starter\n" +
          "trap 'echo TERM > term; i=0; while [ ! -e second ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
          "exit 0' TERM\n"
          "i=0\nwhile [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n");
  number_ = 1002;
  const std::string id = stepIdOf(number_);
  ASSERT_EQ(startWhenReady(id), "");
  ASSERT_EQ(vd_test::TestCluster::waitForText(seen_ + "/starter", "\n", 30), "");
  pid_t starter = atoi(vd_test::TestCluster::read(seen_ + "/starter").c_str());
  ASSERT_GT(starter, 1);
  ASSERT_EQ(jobLimit(starter, 0, 11, 10, 20), "");
  ASSERT_EQ(vd_test::TestCluster::waitForText(seen_ + "/term", "TERM", 30), "");
  ASSERT_EQ(jobLimit(starter, 0, 11, 10, 20), "");
  EXPECT_EQ(vd_test::TestCluster::waitForText(starterLog(starter),
                                              "hard job cpu limit has been exceeded but is being ignored because step "
                                              "is already in a terminated state",
                                              20),
            "");
  std::ofstream(seen_ + "/second") << "sent\n";
  Report r = finalReport(id);
  EXPECT_EQ(r.state, 13) << r.message;
  EXPECT_NE(r.message.find("Hard job cpu limit exceeded. Soft limit 10, Hard limit 20"), std::string::npos)
      << r.message;
}

// A soft job-CPU limit sends SIGXCPU to the step's children other than
// its tasks: the master sees it, the task it started does not. A master
// that dies of it ends the step 13, one that catches it and exits 0 ends
// it 11; either way the task left running then gets SIGTERM.
TEST_F(JobChainParallelTest, ASoftLimitSignalsTheMasterButNotItsTasks) {
  ASSERT_EQ(startStartd(programFolder()), "");
  const std::string pos = cluster_->commDir(2) + "/.${PPID}_pos_sun";
  struct Case {
    const char* name;
    bool catches;
    int state;
  } const kCases[] = {
      {"the master dies of it", false, 13},
      {"the master catches it and exits 0", true, 11},
  };
  number_ = 1010;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = sharedFolder("soft-" + std::to_string(number_));
    // The task records each signal it gets; its standard files leave the
    // passed descriptor, so that the master's client returns.
    const std::string task = "trap \"echo XCPU >> " + dir + "/task-sig\" XCPU; trap \"echo TERM >> " + dir +
                             "/task-sig; exit 0\" TERM; exec </dev/null >/dev/null 2>&1; echo $$ > " + dir +
                             "/task-pid; i=0; while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done";
    program("#!/bin/sh\ncd " + dir + "\necho $PPID > starter\n" +
            (c.catches ? "trap 'echo XCPU > master-sig; exit 0' XCPU\n" : "") + client_ + " " + pos + " 76 0 '" +
            task + "' > task0\n" +
            "i=0\nwhile [ ! -s task-pid ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\necho ready > ready\n" +
            "i=0\nwhile [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n");
    const std::string id = stepIdOf(number_);
    ASSERT_EQ(startWhenReady(id), "");
    ASSERT_EQ(vd_test::TestCluster::waitForText(dir + "/ready", "ready", 30), "");
    pid_t starter = atoi(vd_test::TestCluster::read(dir + "/starter").c_str());
    ASSERT_GT(starter, 1);
    ASSERT_EQ(jobLimit(starter, 1, 11, 10, 20), "");
    Report r = finalReport(id);
    EXPECT_EQ(r.state, c.state) << r.message;
    if (c.catches) {
      EXPECT_TRUE(WIFEXITED(r.exitStatus) && WEXITSTATUS(r.exitStatus) == 0) << r.exitStatus;
      EXPECT_EQ(vd_test::TestCluster::read(dir + "/master-sig"), "XCPU\n");
    } else {
      EXPECT_TRUE(WIFSIGNALED(r.exitStatus) && WTERMSIG(r.exitStatus) == SIGXCPU) << r.exitStatus;
    }
    EXPECT_EQ(vd_test::TestCluster::read(dir + "/task-sig"), "TERM\n");
    EXPECT_NE(r.message.find("Soft job cpu limit exceeded. Soft limit 10, Hard limit 20"), std::string::npos)
        << r.message;
    ++number_;
  }
}

}  // namespace
