// The negotiator cycle in-process, over the model and the configuration
// of a test cluster: the order of steps (SYSPRIO, SYSPRIO_FIXED, the
// threshold) and of machines (MACHPRIO), the user, group and class limits
// with the bits a query shows, START_CLASS, consumables from the machine
// daemons' reports, backfill, and the class answer's usage from the job
// table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "negotiator/cm_model.h"
#include "negotiator/reservations.h"
#include "negotiator/scheduler.h"
#include "negotiator/usage.h"
#include "tests/support/test_cluster.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"

namespace {

// One step's job: its owner, class, priorities, tasks and needs.
struct JobSpec {
  int number = 1;
  std::string user = "alice";
  std::string group = "staff";
  std::string cls = "short";
  int prio = 50;
  int qdate = 1000;
  unsigned flags = 0;
  int fixed_sysprio = 0;
  int machines = 1;       // node minimum and maximum
  int tasks = 0;          // parallel tasks over them (0: serial)
  long long hard_wall = -1;  // seconds
  std::map<std::string, unsigned long long> resources;  // per task
  std::string requirements;
  std::string account;
  std::string dependency;
  long long start_date = 0;
  long long image_size = 0;  // KB
  int large_page = 0;
  long long exec_bytes = 0;  // the executable's size
  bool interactive = false;
  std::string network;  // an adapter requirement of that network ("" none)
};

class CycleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dropOrders();
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.clear();
    cm::model().reservations.clear();
  }
  // Reservation node1.1.r, active on node2 until far in the future.
  void activeReservationOnNode2() {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::ReservationView r;
    r.id = "node1.1.r";
    r.state = RESERVATION_ACTIVE;
    r.start = 0;
    r.end = 4e9;
    r.machines = {"node2"};
    cm::model().reservations.push_back(r);
  }
  // node1 holds the queue daemon; node2 .. node<n> run steps.
  void configure(int machines, const std::string& config = "", const std::string& admin = "") {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(machines);
    o.machine_extra[1] = "    schedd_host = true\n";
    o.config_extra = "NEGOTIATOR_INTERVAL = 0\n" + config;
    o.admin_extra = admin;
    cluster_ = std::make_unique<vd_test::TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    ASSERT_EQ(cluster_->useAs(1), "");
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.clear();
    cm::model().reservations.clear();
    cm::model().rebuildConfigured();
    for (cm::MachineRecord& r : cm::model().machines()) {
      r.startd = nullptr;  // an earlier test's reports stay otherwise
      r.schedd_reported = true;
      r.schedd_time = cm::now() + 1e6;
      r.schedd_figures.assign(VdMachine::kScheddFigures, 0);
    }
    cm::model().jobs.schedd("node1").state = cm::SyncState::kSynced;
  }
  // Machine `name` reports `slots` of class "short" and "long" (or of
  // `classes`), memory
  // and its consumable resources.
  void machine(const std::string& name, int slots, long long memory = 4096,
               const std::map<std::string, unsigned long long>& resources = {},
               const std::vector<const char*>& classes = {"short", "long"}) {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::MachineRecord* r = cm::model().find(name);
    ASSERT_NE(r, nullptr) << name;
    auto* m = new VdMachine(string(name.c_str()));
    m->set_real_memory(memory);
    m->set_startd_state(string("Idle"));
    auto* policy = new VdRunpolicy();
    policy->setMaxStarters(slots);
    for (const char* cls : classes) {
      auto* rc = new VdRunclass();
      rc->name() = cls;
      rc->setSlots(slots);
      policy->runClasses().append(rc);
    }
    m->setCurrentRunpolicy(policy);
    for (const auto& res : resources) m->resources().append(new VdResource(string(res.first.c_str()), res.second));
    m->get_ref("cycle test");
    r->startd = std::shared_ptr<VdMachine>(m, [](VdMachine* x) { x->rel_ref("cycle test"); });
    r->startd_time = cm::now() + 1e6;
  }
  // What machine `name`'s last report says of its virtual memory, its
  // execute directory's free space (KB) and its MACHINE_MODE.
  void figures(const std::string& name, long long virtual_memory, long long disk, const std::string& mode) {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::MachineRecord* r = cm::model().find(name);
    ASSERT_NE(r, nullptr) << name;
    ASSERT_NE(r->startd, nullptr) << name;
    r->startd->set_swap_space(virtual_memory);
    r->startd->set_disk(disk);
    r->startd->runPolicy()->machineMode() = mode.c_str();
  }
  // Machine `name`'s report gains an adapter of network type `network`.
  void adapter(const std::string& name, const char* network, bool up) {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::MachineRecord* r = cm::model().find(name);
    ASSERT_TRUE(r != nullptr && r->startd != nullptr) << name;
    auto* a = new VdAdapter();
    a->adapterName() = "en0";
    a->networkType() = network;
    a->setState(up ? VdAdapter::kUp : VdAdapter::kDown);
    r->startd->adapters().append(a);
  }
  void job(const JobSpec& j) {
    Job* job = new Job();
    job->setNumber(j.number);
    job->setScheddHost("node1");
    job->setQueueTime(j.qdate);
    auto* cred = new Credential();
    cred->setIdentity(j.user.c_str(), 1000, j.group.c_str(), 1000);
    job->setCredential(cred);
    if (j.interactive) job->setKind(JOB_INTERACTIVE);
    JobStep* s = new JobStep();
    s->setNumber(0);
    s->setId(id(j.number).c_str());
    s->stepVars().jobClass() = j.cls.c_str();
    s->stepVars().group() = j.group.c_str();
    s->stepVars().wallClockLimit().setValues(j.hard_wall, j.hard_wall);
    s->setPrio(j.prio);
    s->setFlags(j.flags);
    if (j.flags & SYSPRIO_FIXED) s->setQSysprio(j.fixed_sysprio);
    s->stepVars().account() = j.account.c_str();
    s->setDependency(j.dependency.c_str());
    s->stepVars().setStartDate(j.start_date);
    s->stepVars().setImageSize(j.image_size);
    s->setLargePage(j.large_page);
    if (!j.network.empty()) {
      auto* need = new AdapterReq();
      need->name() = j.network.c_str();
      s->adapterReqs().append(need);
    }
    Node* n = new Node();
    n->requirements() = j.requirements.c_str();
    n->minInstances(j.machines);
    n->maxInstances(j.machines);
    Task* master = new Task();
    master->parallelType(Task::MASTER);
    master->numTasks(1);
    master->taskVars().executable(string("/bin/job"));
    master->taskVars().setExecSize(j.exec_bytes);
    for (const auto& r : j.resources) master->addResourceReq(r.first.c_str(), r.second);
    n->addTask(master);
    if (j.tasks > 0) {
      Task* t = new Task();
      t->parallelType(Task::PARALLEL);
      t->numTasks(j.tasks);
      for (const auto& r : j.resources) t->addResourceReq(r.first.c_str(), r.second);
      n->addTask(t);
    }
    s->nodes().append(n);
    job->stepList().addStep(s);
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.insert(job, cm::now());
  }
  static std::string id(int number) { return "node1." + std::to_string(number) + ".0"; }
  // "node2 node3" for a started step, else "waits: <its reason>".
  std::string outcome(int number) {
    std::shared_lock<std::shared_mutex> g(cm::model().lock);
    cm::StepEntry* e = cm::model().jobs.find(id(number));
    if (e == nullptr) return "gone";
    if (!e->has_dispatch) return "waits: " + e->schedule_result;
    std::string out;
    for (const auto& m : e->dispatch.machines) out += (out.empty() ? "" : " ") + m.first;
    return out;
  }
  unsigned bits(int number) {
    std::shared_lock<std::shared_mutex> g(cm::model().lock);
    return cm::model().jobs.find(id(number))->cm_flags;
  }
  int sysprio(int number) {
    std::shared_lock<std::shared_mutex> g(cm::model().lock);
    return cm::model().jobs.find(id(number))->q_sysprio;
  }
  void cycle(cm::CycleWalk walk = cm::CycleWalk::kAsNeeded) {
    cm::Scheduler::instance().runCycle(walk);
    dropOrders();
  }
  static void dropOrders() {
    for (auto& o : cm::Scheduler::instance().takeOutbox()) o.second->rel_ref("cm::Scheduler::send");
  }

  std::unique_ptr<vd_test::TestCluster> cluster_;
};

TEST_F(CycleTest, SysprioOrdersTheStepsAndAFixedValueStays) {
  configure(2, "SYSPRIO = UserPrio * 1000 - QDate\n");
  machine("node2", 1);
  JobSpec a;
  a.number = 1;
  a.prio = 10;
  a.qdate = 100;
  job(a);
  JobSpec b = a;
  b.number = 2;
  b.prio = 20;
  b.qdate = 200;
  job(b);
  cycle();
  EXPECT_EQ(outcome(2), "node2");  // 20 * 1000 - 200 is the higher
  EXPECT_EQ(sysprio(1), 10 * 1000 - 100);
  EXPECT_EQ(sysprio(2), 20 * 1000 - 200);
  // A step with SYSPRIO_FIXED keeps its value above the computed ones.
  JobSpec c = a;
  c.number = 3;
  c.flags = SYSPRIO_FIXED;
  c.fixed_sysprio = 1 << 20;
  job(c);
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.freeDispatch(*cm::model().jobs.find(id(2)));
    cm::model().jobs.dropStep(id(2), cm::now());
  }
  cycle();
  EXPECT_EQ(outcome(3), "node2");
  EXPECT_EQ(sysprio(3), 1 << 20);
  EXPECT_EQ(outcome(1), "waits: no free slot of the class");
}

// A favoured step goes before any system priority, a fixed one included.
TEST_F(CycleTest, AFavouredStepGoesFirst) {
  configure(2);
  machine("node2", 1);
  JobSpec fixed;
  fixed.number = 1;
  fixed.flags = SYSPRIO_FIXED;
  fixed.fixed_sysprio = 1 << 20;
  job(fixed);
  JobSpec favoured;
  favoured.number = 2;
  favoured.qdate = 9000;
  favoured.flags = ORDERED;
  job(favoured);
  cycle();
  EXPECT_EQ(outcome(2), "node2");
  EXPECT_EQ(outcome(1), "waits: no free slot of the class");
}

TEST_F(CycleTest, WithoutSysprioTheOlderStepGoesFirstAndTheThresholdIgnoresSteps) {
  configure(2, "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = -150\n");
  machine("node2", 1);
  JobSpec a;
  a.number = 1;
  a.qdate = 200;  // 0 - QDate is -200: below the threshold
  job(a);
  JobSpec b = a;
  b.number = 2;
  b.qdate = 100;
  job(b);
  cycle();
  EXPECT_EQ(outcome(2), "node2");
  EXPECT_EQ(outcome(1), "waits: its system priority is below SYSPRIO_THRESHOLD_TO_IGNORE_STEP");
  EXPECT_EQ(sysprio(1), -200);
}

TEST_F(CycleTest, MachprioOffersTheMachineWithTheHighestValueFirst) {
  configure(4, "MACHPRIO = Memory - LoadAvg * 0\n");
  machine("node2", 1, 1024);
  machine("node3", 1, 8192);
  machine("node4", 1, 2048);
  for (int i = 1; i <= 3; ++i) {
    JobSpec j;
    j.number = i;
    j.qdate = 100 * i;
    job(j);
  }
  cycle();
  EXPECT_EQ(outcome(1), "node3");
  EXPECT_EQ(outcome(2), "node4");
  EXPECT_EQ(outcome(3), "node2");
}

TEST_F(CycleTest, UserGroupAndClassLimitsHoldStepsBackAndShowTheirBits) {
  configure(3, "",
            "alice: type = user\n    maxjobs = 1\n"
            "research: type = group\n    max_total_tasks = 3\n"
            "long: type = class\n    maxjobs = 1\n    max_processors = 4\n");
  machine("node2", 8);
  machine("node3", 8);
  JobSpec a1;
  a1.number = 1;
  job(a1);
  JobSpec a2 = a1;
  a2.number = 2;
  a2.qdate = 2000;
  job(a2);
  JobSpec g1;
  g1.number = 3;
  g1.user = "bob";
  g1.group = "research";
  g1.machines = 1;
  g1.tasks = 2;
  g1.qdate = 3000;
  job(g1);
  JobSpec g2 = g1;
  g2.number = 4;
  g2.qdate = 4000;
  job(g2);
  JobSpec l1;
  l1.number = 5;
  l1.user = "carol";
  l1.cls = "long";
  l1.qdate = 5000;
  job(l1);
  JobSpec l2 = l1;
  l2.number = 6;
  l2.qdate = 6000;
  job(l2);
  JobSpec wide = l1;
  wide.number = 7;
  wide.user = "dave";
  wide.cls = "short";
  wide.tasks = 6;
  wide.qdate = 7000;
  job(wide);
  cycle();
  EXPECT_NE(outcome(1), "waits: ");
  EXPECT_EQ(outcome(2), "waits: the user alice runs its maxjobs of 1 steps");
  EXPECT_EQ(bits(2) & (USER_MAXJOBS | GROUP_MAXJOBS | CLASS_MAXJOBS), USER_MAXJOBS);
  EXPECT_NE(outcome(3).rfind("node", 0), std::string::npos);
  EXPECT_EQ(outcome(4), "waits: the group research would pass its max_total_tasks of 3");
  EXPECT_NE(outcome(5).rfind("node", 0), std::string::npos);
  EXPECT_EQ(outcome(6), "waits: the class long runs its maxjobs of 1 steps");
  EXPECT_EQ(bits(6) & (USER_MAXJOBS | GROUP_MAXJOBS | CLASS_MAXJOBS), CLASS_MAXJOBS);
  EXPECT_NE(outcome(7).rfind("node", 0), std::string::npos);  // "short" has no max_processors
  // Once alice's step is gone, her next one runs and its bit clears.
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.freeDispatch(*cm::model().jobs.find(id(1)));
    cm::model().jobs.dropStep(id(1), cm::now());
  }
  cycle();
  EXPECT_NE(outcome(2).rfind("node", 0), std::string::npos);
  EXPECT_EQ(bits(2) & USER_MAXJOBS, 0u);
}

TEST_F(CycleTest, TheClassMaxProcessorsLimitsTheStepsOwnTasks) {
  configure(2, "", "long: type = class\n    max_processors = 4\n");
  machine("node2", 8);
  JobSpec j;
  j.cls = "long";
  j.tasks = 6;
  job(j);
  cycle();
  EXPECT_EQ(outcome(1), "waits: the class long allows 4 processors, the step has 6");
}

// Requirements that hold on no machine of the cluster: JobNotRun, once
// every machine has reported; while one has not, the step waits.
TEST_F(CycleTest, RequirementsTrueNowhereNeverRunOnceEveryMachineReported) {
  configure(3);
  machine("node1", 1, 512);
  machine("node2", 1, 1024);
  JobSpec j;
  j.requirements = "(Memory >= 4096)";
  job(j);
  cycle();
  EXPECT_EQ(outcome(1), "waits: the requirements are not met");  // node3 never reported
  machine("node3", 1, 2048);
  cycle();
  EXPECT_EQ(outcome(1), "waits: the requirements hold on no machine of the cluster");
  std::shared_lock<std::shared_mutex> g(cm::model().lock);
  EXPECT_TRUE(cm::model().jobs.find(id(1))->not_run_sent);
}

TEST_F(CycleTest, StartClassFromTheConfiguration) {
  configure(2, "START_CLASS[short] = short 1\n");
  machine("node2", 4);
  for (int i = 1; i <= 2; ++i) {
    JobSpec j;
    j.number = i;
    j.qdate = 100 * i;
    job(j);
  }
  cycle();
  EXPECT_EQ(outcome(1), "node2");
  EXPECT_EQ(outcome(2), "waits: START_CLASS lets no more steps of class \"short\" start beside 1 task instances of \"short\"");
}

// The rules vdq -s checks too: the image's memory, the executable's
// room in the execute directory and MACHINE_MODE, each a reason of its
// own; a machine that meets them takes the step.
TEST_F(CycleTest, TheMachinesFiguresAndModeHoldAStepBack) {
  struct Case {
    const char* what;
    std::function<void(JobSpec&)> step;
    const char* node2_mode;
    const char* node3_mode;
    const char* expected;
  };
  const Case cases[] = {
      {"an image above node2's virtual memory", [](JobSpec& j) { j.image_size = 3000; }, "", "", "node3"},
      {"an image above every machine's", [](JobSpec& j) { j.image_size = 9000; }, "", "",
       "waits: the step's image_size of 9000 KB is above the machine's virtual memory of 2000 KB"},
      {"large pages",
       [](JobSpec& j) {
         j.image_size = 10;
         j.large_page = LARGE_PAGE_M;
       },
       "", "",
       "waits: the step's image_size of 10 KB asks for large pages (large_page = M), which the machine does not "
       "offer"},
      {"an executable above node2's free space", [](JobSpec& j) { j.exec_bytes = 600 * 1024; }, "", "", "node3"},
      {"an executable above every machine's", [](JobSpec& j) { j.exec_bytes = 9000 * 1024; }, "", "",
       "waits: the step's executables of 9000 KB are above the free space of the machine's execute directory (500 "
       "KB)"},
      {"a batch step keeps off an interactive machine", [](JobSpec&) {}, "interactive", "batch", "node3"},
      {"a batch step and interactive machines", [](JobSpec&) {}, "interactive", "interactive",
       "waits: the machine's MACHINE_MODE is interactive: it takes no batch step"},
      {"an interactive step keeps off a batch machine", [](JobSpec& j) { j.interactive = true; }, "batch", "general",
       "node3"},
      {"an interactive step and batch machines", [](JobSpec& j) { j.interactive = true; }, "batch", "batch",
       "waits: the machine's MACHINE_MODE is batch: it takes no interactive step"},
  };
  for (const Case& c : cases) {
    configure(3);
    machine("node2", 2);
    machine("node3", 2);
    figures("node2", 2000, 500, c.node2_mode);
    figures("node3", 8000, 8000, c.node3_mode);
    JobSpec j;
    c.step(j);
    job(j);
    cycle();
    EXPECT_EQ(outcome(1), c.expected) << c.what;
    TearDown();
  }
}

TEST_F(CycleTest, ConsumablesOfTheMachineDaemonsAndTheClusterAreHeldByTheSteps) {
  configure(3, "SCHEDULE_BY_RESOURCES = ConsumableMemory Licenses\nFLOATING_RESOURCES = Licenses(3)\n");
  machine("node2", 8, 4096, {{"ConsumableMemory", 1024}});
  machine("node3", 8, 4096, {{"ConsumableMemory", 2048}});
  JobSpec big;
  big.number = 1;
  big.resources = {{"ConsumableMemory", 2048}};
  job(big);
  JobSpec small = big;
  small.number = 2;
  small.qdate = 2000;
  small.resources = {{"ConsumableMemory", 1024}, {"Licenses", 2}};
  job(small);
  JobSpec licensed = big;
  licensed.number = 3;
  licensed.qdate = 3000;
  licensed.resources = {{"Licenses", 2}};
  job(licensed);
  JobSpec huge = big;
  huge.number = 4;
  huge.qdate = 4000;
  huge.resources = {{"ConsumableMemory", 8192}};
  job(huge);
  cycle();
  EXPECT_EQ(outcome(1), "node3");
  EXPECT_EQ(outcome(2), "node2");
  EXPECT_EQ(outcome(3), "waits: floating resource Licenses: 2 wanted, 1 free");
  // Above every machine's total: it can never run.
  EXPECT_EQ(outcome(4), "waits: ConsumableMemory 8192 per task is above every machine's total (2048)");
  std::shared_lock<std::shared_mutex> g(cm::model().lock);
  cm::Held held = cm::heldSlots(cm::now(), cm::resourceNames(), nullptr);
  EXPECT_EQ(held.machines["node3"].res["ConsumableMemory"], 2048);
  EXPECT_EQ(held.floating["Licenses"], 2);
}

TEST_F(CycleTest, BackfillRunsAShortStepBesideAWideOneThatWaitsAndKeepsALongOneBack) {
  configure(3);
  machine("node2", 1);
  machine("node3", 1);
  // A running step holds node2 for another hour.
  JobSpec running;
  running.number = 1;
  running.hard_wall = 3600;
  job(running);
  cycle();
  ASSERT_EQ(outcome(1), "node2");
  JobSpec wide;
  wide.number = 2;
  wide.machines = 2;
  wide.qdate = 2000;
  job(wide);
  JobSpec long_one;
  long_one.number = 3;
  long_one.qdate = 3000;
  long_one.hard_wall = 7200;
  job(long_one);
  JobSpec short_one = long_one;
  short_one.number = 4;
  short_one.qdate = 4000;
  short_one.hard_wall = 600;
  job(short_one);
  cycle();
  // node3 is kept for the wide step: the long one would still run when
  // node2 frees; the short one ends before.
  EXPECT_EQ(outcome(2), "waits: no free slot of the class");
  EXPECT_EQ(outcome(3), "waits: no free slot of the class");
  EXPECT_EQ(outcome(4), "node3");
}

TEST_F(CycleTest, WithoutBackfillAnyStepThatFitsRuns) {
  configure(3, "SCHEDULER_TYPE = GANG\n");
  machine("node2", 1);
  machine("node3", 1);
  JobSpec running;
  running.number = 1;
  running.hard_wall = 3600;
  job(running);
  cycle();
  JobSpec wide;
  wide.number = 2;
  wide.machines = 2;
  wide.qdate = 2000;
  job(wide);
  JobSpec long_one;
  long_one.number = 3;
  long_one.qdate = 3000;
  long_one.hard_wall = 7200;
  job(long_one);
  cycle();
  EXPECT_EQ(outcome(3), "node3");
}

// An adapter that is down carries nothing: a step that needs its network
// goes to the machine whose adapter is up, though the other is offered
// first.
TEST_F(CycleTest, OnlyAnAdapterThatIsUpTakesAStepThatNeedsItsNetwork) {
  configure(3);
  machine("node2", 1);
  machine("node3", 1);
  adapter("node2", "ethernet", false);
  adapter("node3", "ethernet", true);
  JobSpec j;
  j.network = "ethernet";
  job(j);
  cycle(cm::CycleWalk::kFull);
  EXPECT_EQ(outcome(1), "node3");
}

TEST_F(CycleTest, AStepBoundToAReservationRunsOnItsMachines) {
  configure(3);
  machine("node2", 1);
  machine("node3", 1);
  activeReservationOnNode2();
  JobSpec other;
  other.number = 1;
  job(other);
  cycle();
  EXPECT_EQ(outcome(1), "node3");
}

TEST_F(CycleTest, TheUsageOfTheJobTableCountsPerMachineAndPerClass) {
  configure(3);
  machine("node2", 2);
  machine("node3", 2);
  JobSpec par;
  par.number = 1;
  par.machines = 2;
  par.tasks = 4;
  job(par);
  cycle();
  ASSERT_EQ(outcome(1), "node2 node3");
  std::shared_lock<std::shared_mutex> g(cm::model().lock);
  cm::Held held = cm::heldSlots(cm::now(), cm::resourceNames(), nullptr);
  EXPECT_EQ(held.machines["node2"].starters, 2);
  EXPECT_EQ(held.machines["node3"].classes["short"], 2);
  EXPECT_EQ(held.by_class["short"].steps, 1);
  EXPECT_EQ(held.by_class["short"].tasks, 4);
  EXPECT_EQ(held.by_user["alice"].steps, 1);
  // A step that ends by then no longer counts; one without a limit does.
  EXPECT_EQ(cm::heldSlots(cm::now(), cm::resourceNames(), nullptr, 4e9).machines["node2"].starters, 2);
}

// Steps of one shape that failed once in a cycle are passed over; the
// placements must be those of a cycle that tries every step (here each
// step has a shape of its own through its account).
TEST_F(CycleTest, TheShapeCacheGivesThePlacementsOfACycleThatTriesEveryStep) {
  std::vector<std::string> results[2];
  for (int unique = 0; unique < 2; ++unique) {
    configure(5);
    machine("node2", 2, 1024);
    machine("node3", 2, 2048);
    machine("node4", 3, 4096);
    machine("node5", 1, 8192);
    const char* needs[] = {"(Memory >= 512)", "(Memory >= 2048)", "(Memory >= 4096)", "(Memory >= 16384)"};
    for (int i = 1; i <= 40; ++i) {
      JobSpec j;
      j.number = i;
      j.qdate = 100 * i;
      j.requirements = needs[i % 4];
      j.machines = i % 3 == 0 ? 2 : 1;
      if (unique) j.account = "a" + std::to_string(i);
      job(j);
    }
    cycle();
    // The placements; a waiting step's reason may name a later state of
    // the machines than the first failure of its shape saw.
    for (int i = 1; i <= 40; ++i) {
      std::string o = outcome(i);
      results[unique].push_back(std::to_string(i) + " " + (o.rfind("waits", 0) == 0 ? "waits" : o));
    }
    TearDown();
  }
  EXPECT_EQ(results[0], results[1]);
  // Some steps ran and some waited, or the comparison says little.
  int ran = 0;
  for (const std::string& r : results[0]) ran += r.find("waits") == std::string::npos;
  EXPECT_GT(ran, 3);
  EXPECT_LT(ran, 40);
}

}  // namespace

// What a cycle keeps of a step between cycles (its shape) follows a new
// copy of the step: steps 2 and 3 wait in one shape, then step 3's queue
// daemon sends it again with other requirements (or class) in the same
// state, and the next cycle judges it afresh while step 2 still fails in
// the old shape just before it.
TEST_F(CycleTest, AShapeKeptBetweenCyclesFollowsANewCopyOfTheStep) {
  struct Case {
    const char* what;
    std::string requirements;
    std::string cls;
    std::string started_on;
  };
  const Case cases[] = {{"other requirements", "(Memory >= 512)", "short", "node2"},
                        {"another class", "(Memory >= 4096)", "long", "node4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(4);
    machine("node2", 1, 1024);
    machine("node3", 1, 8192);
    machine("node4", 1, 8192, {}, {"long"});
    for (int i = 1; i <= 3; ++i) {
      JobSpec j;
      j.number = i;
      j.qdate = 100 * i;
      j.requirements = "(Memory >= 4096)";
      job(j);
    }
    cycle();
    EXPECT_EQ(outcome(1), "node3");
    EXPECT_EQ(outcome(2).rfind("waits: ", 0), 0u) << outcome(2);
    EXPECT_EQ(outcome(3), outcome(2));
    JobSpec again;
    again.number = 3;
    again.qdate = 300;
    again.requirements = c.requirements;
    again.cls = c.cls;
    job(again);
    cycle();
    EXPECT_EQ(outcome(3), c.started_on);
    EXPECT_EQ(outcome(2).rfind("waits: ", 0), 0u) << outcome(2);
    TearDown();
  }
}

// The same for a change this daemon makes to its own copy: step 3 is
// bound to a reservation after waiting in the unbound steps' shape.
TEST_F(CycleTest, AShapeKeptBetweenCyclesFollowsABindToAReservation) {
  configure(3);
  machine("node2", 1);
  machine("node3", 1);
  activeReservationOnNode2();
  for (int i = 1; i <= 3; ++i) {
    JobSpec j;
    j.number = i;
    j.qdate = 100 * i;
    j.hard_wall = 60;  // ends before the reservation does
    job(j);
  }
  cycle();
  EXPECT_EQ(outcome(1), "node3");
  EXPECT_EQ(outcome(3), outcome(2));
  {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::bindStep(*cm::model().jobs.find(id(3)), "node1.1.r");
  }
  cycle();
  EXPECT_EQ(outcome(3), "node2");
  EXPECT_EQ(outcome(2).rfind("waits: ", 0), 0u) << outcome(2);
}

namespace {

// A cycle that stops once no machine takes a step, and walks the order it
// keeps between cycles, decides what a cycle that looks at every waiting
// step decides. Each situation fills a cluster with a cycle that looks at
// every step, then something happens and a second cycle runs: once as far
// as it needs, once over every step; every step's outcome, shown bits and
// system priority, and the transactions sent, must be the same.
TEST_F(CycleTest, ACycleThatStopsEarlyDecidesWhatACycleOverEveryStepDecides) {
  // Two machines of two slots; steps 1-30 wait in an order set by their
  // priorities and queue dates (alice's and bob's).
  auto base = [&](const std::string& admin) {
    configure(3, "", admin);
    machine("node2", 2);
    machine("node3", 2);
    for (int i = 1; i <= 30; ++i) {
      JobSpec j;
      j.number = i;
      j.user = i % 3 == 0 ? "bob" : "alice";
      j.prio = 50 + (i % 4) * 5;
      j.qdate = 1000 + 37 * ((i * 7) % 30);
      job(j);
    }
  };
  // A job whose step comes last in the order.
  auto last = [](int number) {
    JobSpec j;
    j.number = number;
    j.prio = 1;
    j.qdate = 9999;
    return j;
  };
  auto running = [&](int nth) {
    std::vector<std::string> ids;
    std::shared_lock<std::shared_mutex> g(cm::model().lock);
    for (const std::string& sid : cm::model().jobs.holding()) ids.push_back(sid);
    return ids.at(static_cast<size_t>(nth));
  };
  auto end = [&](int nth) {
    std::string sid = running(nth);
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().jobs.dropStep(sid, cm::now());
  };
  struct Situation {
    const char* what;
    std::string admin;
    std::function<void()> happen;
  };
  const Situation situations[] = {
      {"a step ends", "", [&] { end(0); }},
      {"two steps end", "", [&] { end(1); end(0); }},
      {"nothing ends", "", [] {}},
      {"a step ends and a better one arrives",
       "",
       [&] {
         end(2);
         JobSpec j;
         j.number = 40;
         j.prio = 99;
         job(j);
       }},
      {"one that needs no machines arrives last",
       "",
       [&] {
         JobSpec j = last(41);
         j.flags = NO_ALLOCATE;
         job(j);
       }},
      {"ones that can never run arrive last",
       "",
       [&] {
         JobSpec j = last(42);
         j.cls = "nowhere";
         job(j);
         j = last(43);
         j.dependency = "(first ==";
         job(j);
       }},
      {"the last waiting step gets a fixed system priority in place, then a step ends",
       "",
       [&] {
         {
           std::unique_lock<std::shared_mutex> g(cm::model().lock);
           cm::StepEntry* e = cm::model().jobs.find(id(4));  // the last in the order
           e->step->setQSysprio(1 << 20);
           e->step->setFlags(e->step->flags() | SYSPRIO_FIXED);
           cm::model().jobs.changed(*e);
         }
         end(0);
       }},
      {"the user limit holds the head back when a step ends",
       "alice: type = user\n    maxjobs = 2\n",
       [&] {
         std::string sid = running(0);
         {
           std::unique_lock<std::shared_mutex> g(cm::model().lock);
           // A step of bob's ends, so the freed slot is not alice's.
           for (const std::string& h : cm::model().jobs.holding())
             if (strcmp(cm::model().jobs.find(h)->job->credential()->userName().c_str(), "bob") == 0) sid = h;
           cm::model().jobs.dropStep(sid, cm::now());
         }
       }},
      {"the head waits for its start date or is held, and a step ends",
       "",
       [&] {
         JobSpec j;
         j.number = 44;
         j.prio = 99;
         j.start_date = 4000000000LL;
         job(j);
         j.number = 45;
         j.start_date = 0;
         j.flags = USER_HOLD;
         job(j);
         end(0);
       }},
  };
  for (const Situation& s : situations) {
    SCOPED_TRACE(s.what);
    std::vector<std::string> seen[2];
    for (int walk = 0; walk < 2; ++walk) {
      base(s.admin);
      cycle(cm::CycleWalk::kFull);
      s.happen();
      cm::Scheduler::instance().runCycle(walk == 0 ? cm::CycleWalk::kAsNeeded : cm::CycleWalk::kFull);
      if (walk == 0) {
        // It stopped early, or the comparison says little.
        cm::Scheduler::CycleFigures f = cm::Scheduler::instance().lastCycle();
        EXPECT_FALSE(f.every_step);
        EXPECT_LT(f.looked, f.waiting / 2);
      }
      for (auto& o : cm::Scheduler::instance().takeOutbox()) {
        seen[walk].push_back(std::string("sent ") + transaction_name(o.second->command()) + " to " + o.first);
        o.second->rel_ref("cm::Scheduler::send");
      }
      std::sort(seen[walk].begin(), seen[walk].end());
      for (int i = 1; i <= 45; ++i) {
        std::string o = outcome(i);
        if (o == "gone") continue;
        std::shared_lock<std::shared_mutex> g(cm::model().lock);
        const cm::StepEntry* e = cm::model().jobs.find(id(i));
        seen[walk].push_back(std::to_string(i) + ": " + o + (e->not_run_sent ? " (not run)" : "") + " bits " +
                             std::to_string(e->cm_flags) + " sysprio " + std::to_string(e->q_sysprio));
      }
      TearDown();
    }
    EXPECT_EQ(seen[0], seen[1]);
  }
}

}  // namespace
