// The dispatch a JobStart carries: built on the central manager's copy of
// a step, written as the JobStart body, and decoded into the queue
// daemon's own copy of that step, whose parsed data must stay.
#include <gtest/gtest.h>

#include <fstream>

#include "negotiator/dispatch.h"
#include "tests/support/test_cluster.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/parse/job_file.h"

namespace {

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = std::make_unique<vd_test::TestCluster>(vd_test::ClusterOptions::of(4));
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    ASSERT_EQ(cluster_->useAs(1), "");
  }
  void TearDown() override {
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }
  // The first step of a job command file holding `keywords`.
  JobStep* parse(const std::string& keywords) {
    std::string path = cluster_->dir() + "/job" + std::to_string(++files_) + ".cmd";
    std::ofstream(path) << "#!/bin/sh\n" << keywords << "# @ queue\n";
    Job* job = nullptr;
    VdError* err = nullptr;
    EXPECT_EQ(vd::parseJobFile(path.c_str(), &job, &err), 0) << (err ? err->text() : "");
    delete err;
    if (job == nullptr) return nullptr;
    job->setScheddHost("node2");
    job->setNumber(7);
    jobs_.push_back(std::unique_ptr<Job, void (*)(Job*)>(job, [](Job* j) { vd::freeElement(j); }));
    UiLink<JobStep>* at = nullptr;
    JobStep* s = job->stepList().first(at);
    s->setId("node2.7.0");
    return s;
  }
  static Node* firstNode(Step& s) {
    UiLink<Node>* c = nullptr;
    return s.nodes().list().next(c);
  }
  // Every instance as "task:id@machine", in list order.
  static std::string instances(Step& s) {
    std::string out;
    UiLink<Node>* nc = nullptr;
    while (Node* n = s.nodes().list().next(nc)) {
      UiLink<Task>* tc = nullptr;
      while (Task* t = n->tasks().list().next(tc)) {
        UiLink<TaskInstance>* ic = nullptr;
        while (TaskInstance* ti = t->instances().list().next(ic))
          out += std::to_string(t->number()) + ":" + std::to_string(ti->taskId()) + "@" + ti->machineName().c_str() + " ";
      }
    }
    return out;
  }
  static std::string machines(Step& s) {
    std::string out;
    StepMachineList::Link* c = nullptr;
    for (VdMachine* m = s.getFirstMachine(c); m != nullptr; m = s.getNextMachine(c)) {
      out += m->name().c_str();
      Status* st = s.machineList().statusOf(m->name().c_str());
      out += st != nullptr ? ":" + std::to_string(st->state()) + " " : ":none ";
    }
    return out;
  }

  std::unique_ptr<vd_test::TestCluster> cluster_;
  std::vector<std::unique_ptr<Job, void (*)(Job*)>> jobs_;
  int files_ = 0;
};

TEST_F(DispatchTest, PlacementsBecomeMachinesStatusesAndInstances) {
  struct Case {
    const char* keywords;
    std::vector<std::pair<std::string, int>> on;
    const char* machines;
    const char* instances;
  } cases[] = {
      {"", {{"node2", 0}}, "node2:0 ", "0:0@node2 "},
      {"# @ job_type = parallel\n# @ node = 2\n# @ total_tasks = 3\n",
       {{"node2", 2}, {"node3", 1}},
       "node2:0 node3:0 ",
       "0:0@node2 1:0@node2 1:1@node2 1:2@node3 "},
      {"# @ job_type = parallel\n# @ node = 1\n# @ total_tasks = 2\n", {{"node4", 2}}, "node4:0 ",
       "0:0@node4 1:0@node4 1:1@node4 "},
      // Two tasks on each machine.
      {"# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n", {{"node2", 2}, {"node3", 2}},
       "node2:0 node3:0 ", "0:0@node2 1:0@node2 1:1@node2 1:2@node3 1:3@node3 "},
  };
  for (const Case& c : cases) {
    JobStep* s = parse(c.keywords);
    ASSERT_NE(s, nullptr) << c.keywords;
    cm::Placement p;
    p.nodes.push_back({c.on, {}});
    EXPECT_EQ(cm::attachDispatch(*s, p, 1000), "") << c.keywords;
    EXPECT_EQ(machines(*s), c.machines) << c.keywords;
    EXPECT_EQ(instances(*s), c.instances) << c.keywords;
    EXPECT_EQ(s->dispatchTime(), 1000);
    EXPECT_EQ(s->verifyMasterMachine(), 1);
  }
}

TEST_F(DispatchTest, APlacementThatDoesNotFitTheStepLeavesNoDispatch) {
  JobStep* s = parse("");
  ASSERT_NE(s, nullptr);
  cm::Placement two;
  two.nodes.resize(2);
  EXPECT_NE(cm::attachDispatch(*s, two, 5), "");
  EXPECT_EQ(machines(*s), "");
  EXPECT_EQ(instances(*s), "");
}

// A step bound to a reservation keeps its binding through a dispatch and
// its removal: the JobStart carries it, and the central manager's copy
// still runs in the reservation afterwards.
TEST_F(DispatchTest, ADispatchKeepsTheStepsReservation) {
  JobStep* s = parse("");
  ASSERT_NE(s, nullptr);
  s->reservationId() = "node2.4.r";
  cm::Placement p;
  p.nodes.push_back({{{"node3", 1}}, {}});
  ASSERT_EQ(cm::attachDispatch(*s, p, 3000), "");
  EXPECT_STREQ(s->reservationId().c_str(), "node2.4.r");
  cm::clearDispatch(*s);
  EXPECT_EQ(machines(*s), "");
  EXPECT_STREQ(s->reservationId().c_str(), "node2.4.r");
}

// The queue daemon decodes a JobStart into its own step: the central
// manager's body keeps that step's requirements and task counts and adds
// the dispatch. Sent with the list update mode at 0, the same step would
// lose them: the fault the body's mode guards against.
TEST_F(DispatchTest, TheJobStartKeepsTheQueueDaemonsParsedData) {
  const char* keywords =
      "# @ job_type = parallel\n# @ node = 2\n# @ total_tasks = 3\n# @ requirements = (Memory > 16)\n";
  JobStep* sent = parse(keywords);
  JobStep* held = parse(keywords);
  ASSERT_NE(sent, nullptr);
  ASSERT_NE(held, nullptr);
  std::string requirements = firstNode(*held)->requirements().c_str();
  int task_count = firstNode(*held)->taskCount();
  ASSERT_NE(requirements, "");
  ASSERT_EQ(task_count, 4);
  cm::Placement p;
  p.nodes.push_back({{{"node3", 2}, {"node2", 1}}, {}});
  ASSERT_EQ(cm::attachDispatch(*sent, p, 2000), "");

  datum unused{nullptr, 0};
  VdBufferStream out(&unused);
  ASSERT_TRUE(cm::writeJobStart(out, *sent));
  EXPECT_EQ(out.listUpdateMode(), 0);  // restored
  VdBufferStream in(out.bytes().data(), static_cast<unsigned>(out.bytes().size()));
  in.setRouteWord(cm::kJobStartWord);
  in.decode();
  string id;
  ASSERT_TRUE(in.route(id));
  EXPECT_STREQ(id.c_str(), "node2.7.0");
  Element* into = held;
  ASSERT_EQ(Element::route_decode(in, into), 1);

  EXPECT_EQ(firstNode(*held)->requirements().c_str(), requirements);
  EXPECT_EQ(firstNode(*held)->taskCount(), task_count);
  EXPECT_EQ(held->dispatchTime(), 2000);
  EXPECT_EQ(machines(*held), "node3:0 node2:0 ");
  EXPECT_EQ(instances(*held), "0:0@node3 1:0@node3 1:1@node3 1:2@node2 ");
  EXPECT_EQ(held->verifyMasterMachine(), 1);

  // The same step written with mode 0 empties the lists it updates.
  JobStep* plain = parse(keywords);
  ASSERT_NE(plain, nullptr);
  VdBufferStream out0(&unused);
  out0.setRouteWord(cm::kJobStartWord);
  out0.encode();
  Element* e = sent;
  ASSERT_TRUE(out0.route(e));
  VdBufferStream in0(out0.bytes().data(), static_cast<unsigned>(out0.bytes().size()));
  in0.setRouteWord(cm::kJobStartWord);
  in0.decode();
  Element* into0 = plain;
  ASSERT_EQ(Element::route_decode(in0, into0), 1);
  Node* n = firstNode(*plain);
  EXPECT_TRUE(n == nullptr || n->requirements().empty() || n->taskCount() != task_count);
}

}  // namespace
