// The vdq -s analysis in process, over library objects: machines and jobs
// made here, a test cluster's configuration for the classes, START_CLASS,
// PREEMPT_CLASS and stanza rules, and the report each step ends with
// (what follows its long listing) compared whole. The rules that only
// such inputs reach: the check results at their edges, the per-machine
// availability lines, the dealing of blocks, node types, the gang
// scheduler's wording and the limit of steps under enforcement.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/analysis/analysis.h"
#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/analysis_tables.h"
#include "commands/analysis/initiator_checks.h"
#include "commands/analysis/pseudo_assign.h"
#include "commands/analysis/step_checks.h"
#include "commands/tests/printed_text.h"
#include "tests/support/test_cluster.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/vd_machine.h"

namespace {

// A machine's class: name, slots, flag word.
struct ClassSpec {
  std::string name;
  // A class with 0 slots is still listed on the machine, yet the analysis reports it as
  // unsupported, just like a class that is absent (see "unoffered" below).
  int slots;
  int flags = 0;
};

// The tests fill this by position, so the order of the fields matters: {"m1", {{"short", 4}}, 8}
// means name, classes and starter limit, with defaults for the rest. New fields belong at the end.
struct MachineSpec {
  std::string name;
  std::vector<ClassSpec> classes;
  int max_starters = -1;
  std::string state = "Idle";
  // Separates two readings of the state "Drain": with 0 running the report says Drained, with 1 it
  // says Draining.
  int running = 0;  // the machine daemon's running count
  std::string start = "";
  std::string mode = "";
  // 1 << 20 KB is 1048576 KB. The image size test asks for exactly this amount, so a new default
  // here changes what that case proves.
  long long virtual_memory = 1 << 20;  // KB
  long long disk = 1 << 20;            // KB
};

// One step's node: tasks_per_node (0: `instances` is the total), machine
// minimum and maximum, the task instances' machines ("" for none).
struct NodeSpec {
  // Filled by position as well: {0, 1, 1, 3, {"m1", "m1", "m1"}} is a total of 3 tasks on one
  // machine, with three task instances placed on m1, while {2, 1, 1, 0, {}} is 2 tasks per machine
  // and no instances yet.
  int per_machine = 0;
  int min = 1;
  int max = 1;
  int instances = 0;
  std::vector<std::string> machines = {};
};

// Left at its defaults this is a serial step of class "short" that has not started and wants one
// initiator, the plain step most cases ask about.
struct StepSpec {
  std::string cls = "short";
  // State 0 is printed as "Idle" in the reports; the tests give 3 to the steps they pass to
  // active().
  int state = 0;
  unsigned flags = 0;
  int mode = MODE_SERIAL;  // step type
  int sharing = 0;
  std::string dependency;
  long long image_size = 0;
  int large_page = 0;
  // Handed to setBlocking() together with the factor below. The factor is filled in only by the
  // tests that use BLOCKING_FACTOR; the unlimited test leaves it at 0.
  int blocking = BLOCKING_UNSPECIFIED;
  int factor = 0;
  std::vector<NodeSpec> nodes = {NodeSpec()};
  std::vector<std::string> preempt_wait;
};

// The inputs of one analysis: the jobs and machines it reads, which it
// owns, and the configuration of a test cluster.
class World {
 public:
  // The checks here are EXPECTs, which record a failure but do not stop the constructor, so a test
  // goes on even if its cluster could not be set up. Look at the first failure reported when
  // several follow.
  explicit World(const std::string& config = "", const std::string& admin = "") {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
    o.config_extra = config;
    o.admin_extra = admin;
    cluster_ = std::make_unique<vd_test::TestCluster>(o);
    EXPECT_TRUE(cluster_->ok()) << cluster_->why();
    EXPECT_EQ(cluster_->useAs(1), "");
  }
  // The environment and the loaded configuration belong to the process, not to this object, so
  // they are cleared here for the next World. Some tests create a second World while the first is
  // still alive; they finish analysing the first before they do so, and new tests should keep that
  // order.
  ~World() {
    // Jobs are freed from owned_jobs_ rather than from the input lists, because a job may be
    // asked, active or neither, and must be freed once. Machines have no second list: in.machines
    // is both the input and the record of what to free.
    for (Job* j : owned_jobs_) vd::freeElement(j);
    for (VdMachine* m : in.machines) vd::freeElement(m);
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }

  // Returns the machine so that a test can add what MachineSpec has no field for, such as adapters
  // or the enforced steps word. The World keeps ownership, so callers must not free it.
  VdMachine* machine(const MachineSpec& spec) {
    auto* m = new VdMachine(string(spec.name.c_str()));
    m->set_startd_state(string(spec.state.c_str()));
    m->set_startd_running(spec.running);
    m->set_swap_space(spec.virtual_memory);
    m->set_disk(spec.disk);
    auto* policy = new VdRunpolicy();
    policy->setMaxStarters(spec.max_starters);
    policy->expression(VdRunpolicy::kStart) = spec.start.c_str();
    policy->machineMode() = spec.mode.c_str();
    for (const ClassSpec& c : spec.classes) {
      auto* rc = new VdRunclass();
      rc->name() = c.name.c_str();
      rc->setSlots(c.slots);
      rc->setFlags(c.flags);
      // Classes are appended in the order of the spec, which lets a test look one up by index, as
      // in data->classes[0].
      policy->runClasses().append(rc);
    }
    m->setCurrentRunpolicy(policy);
    in.machines.push_back(m);
    return m;
  }

  // A job of one step owned by `owner` on queue daemon "qd".
  JobStep* step(const StepSpec& spec, const std::string& owner = "alice") {
    auto* job = new Job();
    // Numbers run from 1 in the order of creation, whether or not the step is asked. A test that
    // first makes a running step therefore finds the asked one under banner(2).
    job->setNumber(next_++);
    job->setScheddHost("qd");
    auto* cred = new Credential();
    cred->setIdentity(owner.c_str(), 1000, "staff", 1000);
    job->setCredential(cred);
    auto* s = new JobStep();
    std::string id = "qd." + std::to_string(job->number()) + ".0";
    s->setId(id.c_str());
    s->setNumber(0);
    s->setState(spec.state);
    s->setFlags(spec.flags);
    s->setMode(spec.mode);
    s->setSharing(spec.sharing);
    s->setDependency(spec.dependency.c_str());
    s->setLargePage(spec.large_page);
    s->stepVars().jobClass() = spec.cls.c_str();
    s->stepVars().setImageSize(spec.image_size);
    s->stepVars().setBlocking(spec.blocking, spec.factor);
    for (const std::string& w : spec.preempt_wait) s->preemptWaitList().insert(w.c_str());
    // Counts across the nodes of the step, so two node types do not hand out the same task id.
    int task_id = 0;
    for (const NodeSpec& ns : spec.nodes) {
      auto* n = new Node();
      n->minInstances(ns.min);
      n->maxInstances(ns.max);
      // With 0 the initiator count of the node stays unset, and the task count below carries the
      // total instead.
      if (ns.per_machine > 0) n->initiatorCount(ns.per_machine);
      auto* master = new Task();
      master->parallelType(Task::MASTER);
      master->numTasks(1);
      n->addTask(master);
      // Instances hang on the master task of a serial step, but on the separate parallel task of a
      // parallel one, so the master of a parallel step has none.
      Task* work = master;
      if (spec.mode == MODE_PARALLEL) {
        work = new Task();
        work->parallelType(Task::PARALLEL);
        // Holds tasks per machine when per_machine is given, otherwise the total for the node: {2,
        // 1, 1, 0, {}} gives 2, {0, 1, 10, 10, {}} gives 10.
        work->numTasks(ns.per_machine > 0 ? ns.per_machine : ns.instances);
        n->addTask(work);
      }
      for (const std::string& on : ns.machines) {
        auto* inst = new TaskInstance();
        inst->taskId(task_id++);
        // An empty name skips the assignment and leaves an instance without a machine, which one
        // test below relies on.
        if (!on.empty()) inst->machine(string(on.c_str()), nullptr);
        work->instances().append(inst);
      }
      s->nodes().append(n);
    }
    job->stepList().addStep(s);
    // Only ownership is recorded here. The analysis does not see the job until ask() or active()
    // puts it in the inputs, and those lists borrow the pointer.
    owned_jobs_.push_back(job);
    return s;
  }

  // The step asked of the analysis.
  void ask(JobStep* s) { in.asked_jobs.push_back(s->job()); }
  // The step runs: its queue daemon lists it.
  void active(JobStep* s) {
    // One entry stands for the queue daemon "qd" and is made on first use. Ids and jobs are pushed
    // together, so the same index in both lists refers to the same step.
    if (in.active.empty()) in.active.push_back({"qd", {}, {}});
    in.active[0].step_ids.push_back(s->id().c_str());
    in.active[0].jobs.push_back(s->job());
  }

  // What the analysis prints after the long listing of each step.
  std::string report(int scheduler = 3, const std::vector<std::string>& hosts = {}) {
    AnalysisSettings settings;
    settings.scheduler_type = scheduler;
    settings.host_list = hosts;
    std::string all = printed([&] { analyseSteps(in, settings); });
    std::string out;
    // Each step's listing, then its report up to the next listing.
    for (size_t at = 0;;) {
      // The leading newline is part of the search text, so it stays in the result and matches the
      // start of kBanner1.
      size_t eval = all.find("\n==================== EVALUATIONS", at);
      if (eval == std::string::npos) break;
      size_t next = all.find("=============== Job Step ", eval);
      // The report ends where the next step's listing starts, or at the end of the output. With
      // two steps asked, the output is listing 1, report 1, listing 2, report 2, and the result is
      // report 1 followed by report 2.
      out += all.substr(eval, next == std::string::npos ? std::string::npos : next - eval);
      if (next == std::string::npos) break;
      // Searching again from the next listing skips the report just copied; without this the loop
      // would find the same banner for ever.
      at = next;
    }
    return out;
  }

  // What `f` prints through the default printer.
  static std::string printed(const std::function<void()>& f) { return vd_test::printed(f); }

  // Public because tests that bypass the driver pass it to buildTables() themselves.
  AnalysisInputs in;

 private:
  std::unique_ptr<vd_test::TestCluster> cluster_;
  std::vector<Job*> owned_jobs_;
  int next_ = 1;
};

// The "qd." at the end has to match the ids built in step(), and the ".0" that banner() adds is
// the one step number used there.
const std::string kBanner1 = "\n==================== EVALUATIONS FOR JOB STEP qd.";

std::string banner(int job) { return kBanner1 + std::to_string(job) + ".0 ====================\n\n"; }

// Since most cases compare the report whole, expecting this text also proves that no check printed
// a reason before the summary.
std::string success(int job) {
  return banner(job) +
         "SUMMARY\n\n"
         "This Vandrel cluster has sufficient resources to run this job step.\n"
         "Dynamic constraints and other scheduling requirements may prevent the job step from running at the "
         "present time.\n";
}

TEST(StepAnalysisTest, NegotiatorFlagsStartClassAndLimitsAtTheirEdges) {
  struct Case {
    // The text shown when the comparison fails, the only way to tell which row of the table it
    // was.
    const char* what;
    std::string config, admin;
    // Called after the World has loaded this case's configuration, so the machines and steps it
    // makes are analysed under those rules.
    std::function<void(World&)> setup;
    std::string expected;
  };
  // Shared by the cases below, whose lambdas capture it by reference; they run inside this
  // function, while it still exists.
  const MachineSpec m1{"m1", {{"short", 4}}, 8};
  const std::vector<Case> cases = {
      {"a rejected step (0x80 alone) passes the flag check", "", "",
       [&](World& w) {
         w.machine(m1);
         StepSpec s;
         s.flags = STEP_REJECTED;
         w.ask(w.step(s));
       },
       success(1)},
      {"a dependency and the user's maxjobs report the dependency only", "", "",
       [&](World& w) {
         w.machine(m1);
         StepSpec s;
         // Both flags are set, but the expected text has no line about maxjobs: the dependency
         // alone is reported.
         s.flags = DEPENDENT_STEP | USER_MAXJOBS;
         s.dependency = "(first == 0)";
         w.ask(w.step(s));
       },
       banner(1) + "The status of job step is : Idle\n"
                   "This job step has a dependency which is not yet resolved.\n"
                   "The following dependency expression is associated with this job step: (first == 0)\n"},
      {"a step waiting for preemptions names them", "", "",
       [&](World& w) {
         w.machine(m1);
         StepSpec s;
         s.preempt_wait = {"qd.7.0", "qd.8.1"};
         w.ask(w.step(s));
       },
       banner(1) + "The status of job step is : Idle\n"
                   "This job step is scheduled to run but is waiting for the following job steps to be "
                   "preempted:\n\tqd.7.0\n\tqd.8.1\n"},
      {"START_CLASS allclasses 4 holds beside 3 task instances", "START_CLASS[short] = allclasses 4\n", "",
       [&](World& w) {
         w.machine(m1);
         StepSpec r;
         // m1 does not offer the class "other", yet its 3 instances there still count for
         // allclasses. 3 is below 4, so the rule holds and the new step may start.
         r.cls = "other";
         r.state = 3;
         r.mode = MODE_PARALLEL;
         r.nodes = {{0, 1, 1, 3, {"m1", "m1", "m1"}}};
         w.active(w.step(r));
         w.ask(w.step(StepSpec()));
       },
       success(2)},
      {"START_CLASS allclasses 4 fails beside 4 task instances of any classes", "START_CLASS[short] = allclasses 4\n",
       "",
       [&](World& w) {
         w.machine(m1);
         StepSpec r;
         r.cls = "other";
         r.state = 3;
         r.mode = MODE_PARALLEL;
         r.nodes = {{0, 1, 1, 3, {"m1", "m1", "m1"}}};
         w.active(w.step(r));
         StepSpec one;
         // The fourth instance comes from a step of class "short", so the count mixes classes: 3
         // of "other" and 1 of "short" make 4, which is no longer below the limit of 4.
         one.state = 3;
         one.nodes = {{0, 1, 1, 0, {"m1"}}};
         w.active(w.step(one));
         w.ask(w.step(StepSpec()));
       },
       banner(3) + "This job step can not be started since the START_CLASS expression for class \"short\" evaluates "
                   "to FALSE for all machines in the cluster.\n"},
      {"a START_CLASS rule naming a class absent from the machine holds", "START_CLASS[short] = gone 0\n", "",
       [&](World& w) {
         // A limit of 0 could not be met by counting, as 0 is not below 0. The rule holds because
         // m1 has no class "gone" to apply it to.
         w.machine(m1);
         w.ask(w.step(StepSpec()));
       },
       success(1)},
      {"max_total_tasks 0 with nothing in use", "", "short: type = class\n    max_total_tasks = 0\n",
       [&](World& w) {
         // The step's own need is added to the use: 0 in use and 1 required make 1, above the
         // limit of 0.
         w.machine(m1);
         w.ask(w.step(StepSpec()));
       },
       banner(1) + "This job step can not be started since the max_total_tasks limit of class \"short\" will be "
                   "exceeded.\n"
                   "max_total_tasks of \"short\": 0; Minimum initiator(s) required: 1; Initiator(s) of this class in "
                   "use: 0.\n"},
      {"no stanza at all: no limit", "", "",
       [&](World& w) {
         // The same step and machine as in the case before, so the missing stanza is the only
         // difference: an unset limit must not be read as 0.
         w.machine(m1);
         w.ask(w.step(StepSpec()));
       },
       success(1)},
      {"maxjobs 0 with no step of the class running", "", "short: type = class\n    maxjobs = 0\n",
       [&](World& w) {
         // Zero running steps already equal a limit of 0, and being at the limit is enough to hold
         // the step back.
         w.machine(m1);
         w.ask(w.step(StepSpec()));
       },
       banner(1) + "This job step is associated with the Vandrel class \"short\".\n"
                   "The \"maxjobs\" limit of this class: 0\n"
                   "The number of \"running\" job steps of this class is at the \"maxjobs\" limit.\n"},
      {"a starter limit of 4 used up by other classes leaves no initiator", "", "",
       [&](World& w) {
         // Class "short" has 8 slots and none in use, but the 4 running tasks of "other" fill the
         // 4 starters. 4 - 4 leaves 0 initiators for "short", fewer than the 1 required.
         w.machine({"m1", {{"short", 8}, {"other", 8}}, 4});
         StepSpec r;
         r.cls = "other";
         r.state = 3;
         r.mode = MODE_PARALLEL;
         r.nodes = {{0, 1, 1, 4, {"m1", "m1", "m1", "m1"}}};
         w.active(w.step(r));
         w.ask(w.step(StepSpec()));
       },
       banner(2) + "The class of this job step is \"short\".\n"
                   "Total number of available initiators of this class on all machines in the cluster: 0\n"
                   "Minimum number of initiators of this class required by job step: 1\n"
                   "The number of available initiators of this class is not sufficient for this job step.\n"},
      {"large_page M with an image size fits no machine", "", "",
       [&](World& w) {
         w.machine(m1);
         StepSpec s;
         // 10 KB is far below the machine's 1048576 KB of virtual memory, so it is the large page
         // setting that rules the machine out, not the size.
         s.image_size = 10;
         s.large_page = LARGE_PAGE_M;
         w.ask(w.step(s));
       },
       banner(1) + "The effective value of \"image_size\" of this job step: 10 KB.\n"
                   "No machine in the Vandrel cluster can meet the image_size requirement of this job step.\n"},
      {"an image size equal to the virtual memory fits", "", "",
       [&](World& w) {
         w.machine(m1);
         StepSpec s;
         // Equal to the default virtual memory in MachineSpec, which shows that the bound is
         // inclusive.
         s.image_size = 1 << 20;
         w.ask(w.step(s));
       },
       success(1)},
  };
  for (const Case& c : cases) {
    // A new World for each case keeps the rules, machines and job numbers of one case out of the
    // next.
    World w(c.config, c.admin);
    c.setup(w);
    EXPECT_EQ(w.report(), c.expected) << c.what;
  }
}

// MachineAvailabilityCheck lists why no machine of the host list takes a
// step of the class now; a step that needs an initiator never reaches it
// through the driver (check 11 has then found one available), so it is
// asked here. A machine that can start a step of the class passes it.
TEST(StepAnalysisTest, MachineAvailabilityNamesEachMachinesReason) {
  World w;
  w.machine({"down", {{"short", 2}}, 4, "Down"});
  // This machine and the next differ only in the running count, 0 against 1, which turns "Drained"
  // into "Draining" in the report.
  w.machine({"drained", {{"short", 2}}, 4, "Drain"});
  w.machine({"draining", {{"short", 2}}, 4, "Drain", 1});
  w.machine({"suspended", {{"short", 2}}, 4, "Suspend"});
  w.machine({"other", {{"long", 2}}, 4});
  w.machine({"class_drained", {{"short", 2, VdRunclass::kDraining}}, 4});
  w.machine({"unoffered", {{"short", 0}}, 4});
  // Its single initiator is taken by the running step below, so the class is supported and the
  // state is good, but nothing is free.
  w.machine({"busy", {{"short", 1}}, 4});
  StepSpec running;
  running.state = 3;
  running.nodes = {{0, 1, 1, 0, {"busy"}}};
  w.active(w.step(running));
  JobStep* s = w.step(StepSpec());
  w.ask(s);
  StepAnalysis a;
  AnalysisSettings settings;
  // The check reads its machines and running steps from these tables, so they have to be built
  // after the last machine and step were added and before the check is called.
  buildTables(a, w.in, settings);
  // The record owns its steps; the raw pointer given to the check is valid only while this lives.
  std::unique_ptr<VDQ_JOB> rec(Create_VDQ_JOB(s->job()));
  int result = 0;
  std::string text = World::printed([&] { result = MachineAvailabilityCheck(a, rec->steps[0].get()); });
  // 1 means the check found a reason and printed it, 0 that the step passes and nothing is
  // printed.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(text, banner(2) +
                      "SUMMARY\n\n"
                      "The class of this job step is \"short\".\n"
                      "No machine in the Vandrel cluster can start a job step of this class at the present time.\n\n"
                      "ANALYSIS\n\n"
                      "   down : The state of the startd daemon on this machine is Down.\n"
                      "   drained : The state of the startd daemon on this machine is Drained.\n"
                      "   draining : The state of the startd daemon on this machine is Draining.\n"
                      "   suspended : The state of the startd daemon on this machine is Suspend.\n"
                      "   other : This machine does not support job class = short.\n"
                      "   class_drained : Job class = short on this machine is in Drained/Draining state.\n"
                      "   unoffered : This machine does not support job class = short.\n"
                      "   busy : No initiator of job class = short is available on this machine at the present "
                      "time.\n");

  World open;
  open.machine({"down", {{"short", 2}}, 4, "Down"});
  // One usable machine is enough: the check passes in silence and does not mention the one that is
  // down.
  open.machine({"free", {{"short", 2}}, 4});
  JobStep* t = open.step(StepSpec());
  StepAnalysis b;
  buildTables(b, open.in, settings);
  std::unique_ptr<VDQ_JOB> rec2(Create_VDQ_JOB(t->job()));
  EXPECT_EQ(World::printed([&] { result = MachineAvailabilityCheck(b, rec2->steps[0].get()); }), "");
  EXPECT_EQ(result, 0);
}

// The blocks of a blocking step are dealt one per machine per pass: 10
// tasks in blocks of 4 on machines of 8 and 1 free initiators take two
// blocks on the first, and the remainder of 2 fits nowhere.
TEST(StepAnalysisTest, BlocksAreDealtOnePerMachinePerPass) {
  World w;
  // 8 free initiators hold two blocks of 4. The starter limit of 16 is set high so that the slots
  // alone decide.
  w.machine({"m1", {{"short", 8}}, 16});
  w.machine({"m2", {{"short", 1}}, 16});
  // Its 2 initiators would be just enough for the remainder of 2, but a machine that is down takes
  // no tasks.
  w.machine({"m3", {{"short", 2}}, 16, "Down"});
  StepSpec s;
  s.mode = MODE_PARALLEL;
  s.blocking = BLOCKING_FACTOR;
  s.factor = 4;
  // A total of 10 tasks on 1 to 10 machines, which with a factor of 4 splits into 2 blocks and a
  // remainder of 2.
  s.nodes = {{0, 1, 10, 10, {}}};
  JobStep* step = w.step(s);
  StepAnalysis a;
  AnalysisSettings settings;
  buildTables(a, w.in, settings);
  std::unique_ptr<VDQ_JOB> rec(Create_VDQ_JOB(step->job()));
  StepAnalysisState st;
  // The state is filled by hand because the driver is not involved. The message buffers are set up
  // first, then the blocking records, and only then are the blocks dealt.
  st.step = rec->steps[0].get();
  st.blocking = true;
  Set_VDQDS_MessageBuffers(a, st);
  // An ASSERT, since dealing blocks without their records would make the checks that follow
  // meaningless.
  ASSERT_EQ(CreateBlockingRecords(a, st), 0);
  // Returns 0 because tasks are left over. The first pass takes m1 from 8 to 4 free, the second
  // from 4 to 0; m2 with 1 free cannot hold a block of 4, nor the remainder of 2.
  EXPECT_EQ(PseudoAssignBlockingStep(a, st, 0, nullptr, nullptr, &a.hostlist_machines, nullptr), 0);
  EXPECT_EQ(st.summary_lines[0],
            (LineList{"This job step has (10 = 4*2 + 2) task(s).\n",
                      "The 2 \"remainder\" task(s) can not be assigned to the machines in the Vandrel cluster.\n"}));
  EXPECT_EQ(st.block_machine_lines[0], (LineList{"m1 : Number of tasks = 4*2 + 0\n"}));
  EXPECT_EQ(st.some_task_lines[0], (LineList{"m2 : Number of tasks = 4*0 + 1\n"}));
  EXPECT_EQ(st.no_task_lines[0], (LineList{"m3 : The state of Vandl_startd daemon is \"Down\".\n"}));
  std::string report = World::printed([&] { Print_VDQDS_BlockingFailReport(a, st); });
  EXPECT_NE(report.find("   Blocking : 4\n   Total Tasks : 10\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nThe following machine(s) can run some blocks of 4 task(s) of this job step:\n\n"
                        "   m1 : Number of tasks = 4*2 + 0\n"
                        "\nThe following machine(s) can run some tasks of this job step:\n\n"
                        "   m2 : Number of tasks = 4*0 + 1\n"
                        "\nThe following machine(s) can not run any task of this job step:\n\n"
                        "   m3 : The state of Vandl_startd daemon is \"Down\".\n"
                        "\nThis job step has (10 = 4*2 + 2) task(s).\n"
                        "The 2 \"remainder\" task(s) can not be assigned to the machines in the Vandrel cluster.\n"),
            std::string::npos)
      << report;

  // Unlimited blocking: machines of 3 and 0 take a step of 3 tasks.
  World u;
  // The 3 free initiators match the 3 tasks exactly, so m1 alone takes the whole step.
  u.machine({"m1", {{"short", 3}}, 16});
  u.machine({"m2", {{"short", 0}}, 16});
  StepSpec us;
  us.mode = MODE_PARALLEL;
  us.blocking = BLOCKING_UNLIMITED;
  us.nodes = {{0, 1, 3, 3, {}}};
  JobStep* ustep = u.step(us);
  StepAnalysis b;
  buildTables(b, u.in, settings);
  std::unique_ptr<VDQ_JOB> urec(Create_VDQ_JOB(ustep->job()));
  StepAnalysisState ust;
  ust.step = urec->steps[0].get();
  ust.blocking = true;
  Set_VDQDS_MessageBuffers(b, ust);
  ASSERT_EQ(CreateBlockingRecords(b, ust), 0);
  // 1 means every task was placed. The line for m2 is still recorded, so a filled no_task_lines
  // does not by itself mean failure.
  EXPECT_EQ(PseudoAssignBlockingStep(b, ust, 0, nullptr, nullptr, &b.hostlist_machines, nullptr), 1);
  EXPECT_EQ(ust.some_task_lines[0], (LineList{"m1 : Number of task(s) = 3\n"}));
  EXPECT_EQ(ust.no_task_lines[0], (LineList{"m2 : No initiator of job class \"short\" is available.\n"}));
}

// Through the driver: a blocking step with fewer tasks than one block
// cannot be judged; node types are served in order of their need, the
// one needing more first, and a later type cannot take the machines an
// earlier one was given.
TEST(StepAnalysisTest, BlocksAndNodeTypesThroughTheDriver) {
  {
    World w;
    w.machine({"m1", {{"short", 8}}, 16});
    StepSpec s;
    s.mode = MODE_PARALLEL;
    s.blocking = BLOCKING_FACTOR;
    s.factor = 4;
    // 3 tasks do not fill one block of 4, so the report falls back to the general message instead
    // of listing machines.
    s.nodes = {{0, 1, 3, 3, {}}};
    w.ask(w.step(s));
    EXPECT_EQ(w.report(), banner(1) + "The status of job step is : Idle\n"
                                      "The vdq command is unable to determine the reason why this job step is in "
                                      "this state.\n");
  }
  StepSpec two;
  two.mode = MODE_PARALLEL;
  two.nodes = {{1, 1, 1, 0, {}}, {2, 1, 1, 0, {}}};  // needs 1, then 2: sorted to 2, 1
  {
    World w;
    // 4 initiators would cover both types, 2 + 1 = 3, but once m1 is given to the type needing 2
    // it is not offered to the other. Machines are handed out whole.
    w.machine({"m1", {{"short", 4}}, 16});
    w.ask(w.step(two));
    EXPECT_EQ(w.report(),
              banner(1) +
                  "SUMMARY\n\n"
                  "This Vandrel cluster does not have sufficient resources at the present time to run this job step.\n"
                  "\nANALYSIS\n\nBasic Requirements :\n\n"
                  "   Class : short\n"
                  "   Machine : \n"
                  "   Consumable Resource :  \n"
                  "\nRequirements of Node Type 0 :\n\n"
                  "   Minimum Instance(s) : 1\n"
                  "   Number of Initiator(s)/Task(s) : 2\n"
                  "\nRequirements of Node Type 1 :\n\n"
                  "   Minimum Instance(s) : 1\n"
                  "   Number of Initiator(s)/Task(s) : 1\n"
                  "\nStatus of machines in the Vandrel cluster:\n"
                  "\nThe following machine(s) can be assigned to Node Type 0.\n\n"
                  "   m1\n"
                  "\nThe unassigned machine(s) can not meet the requirements of Node Type 1.\n\n"
                  "Minimum machine instance(s) required: 1; Number of machine(s) meeting requirements: 0.\n\n");
  }
  {
    World w;
    // A second machine is all that changes: each node type now gets its own, and the same step
    // fits.
    w.machine({"m1", {{"short", 4}}, 16});
    w.machine({"m2", {{"short", 4}}, 16});
    w.ask(w.step(two));
    EXPECT_EQ(w.report(), success(1));
  }
}

// A task instance without a machine counts under "unknown": on no machine
// unless one is named so.
TEST(StepAnalysisTest, AnInstanceWithoutAMachineCountsUnderUnknown) {
  World w;
  w.machine({"m1", {{"short", 4}}, 16});
  // Named after the placeholder on purpose, so that the instance without a machine lands on a
  // machine the test can inspect.
  w.machine({"unknown", {{"short", 4}}, 16});
  StepSpec r;
  r.state = 3;
  r.mode = MODE_PARALLEL;
  // One instance on m1 and one on no machine, so each of the two machines should show 1 in use and
  // 4 - 1 = 3 available.
  r.nodes = {{0, 1, 2, 2, {"m1", ""}}};
  w.active(w.step(r));
  StepAnalysis a;
  buildTables(a, w.in, AnalysisSettings());
  ASSERT_EQ(a.cluster_all_machines.size(), 2u);
  for (VDQ_MACH_INFO* m : a.cluster_all_machines) {
    // Stops the test here if the record is missing, as the next line reads element 0.
    ASSERT_EQ(m->data->class_records.size(), 1u) << m->machine()->name().c_str();
    EXPECT_EQ(m->data->class_records[0].count, 1) << m->machine()->name().c_str();
    EXPECT_EQ(m->data->classes[0].available, 3) << m->machine()->name().c_str();
  }
}

// Under the gang scheduler a not-shared step that the class may not
// preempt keeps a machine: the gang wording of the basic tests.
TEST(StepAnalysisTest, TheGangSchedulersWording) {
  World w("PREEMPT_CLASS[short] = low\n");
  w.machine({"m1", {{"short", 4}, {"long", 4}}, 16});
  w.machine({"m2", {{"short", 4}, {"long", 4}}, 16});
  StepSpec keeper;
  // The rule above names only "low" for class "short", so steps of class "long" count as not
  // preemptable.
  keeper.cls = "long";
  keeper.state = 3;
  keeper.sharing = NOT_SHARED;
  keeper.nodes = {{0, 1, 1, 0, {"m1"}}};
  w.active(w.step(keeper));
  StepSpec other;
  other.cls = "long";
  other.state = 3;
  other.nodes = {{0, 1, 1, 0, {"m2"}}};
  w.active(w.step(other));
  // Asking for a machine of its own, the step is kept off m1 and m2 alike: a non-preemptable step
  // bars it whether that step is shared (m2) or not (m1).
  StepSpec asked;
  asked.sharing = NOT_SHARED;
  w.ask(w.step(asked));
  // Scheduler type 0 selects the gang scheduler's wording; the other tests use the default of 3.
  std::string report = w.report(0);
  EXPECT_NE(report.find("\nThe following machines are unable to meet the Basic Requirements.\n\n"
                        "   m1 : This job step has the specification \"node_usage = not_shared\". However, there is a "
                        "non-preemptable job step running on this machine.\n"
                        "   m2 : This job step has the specification \"node_usage = not_shared\". However, there is a "
                        "non-preemptable job step running on this machine.\n"),
            std::string::npos)
      << report;
  // A shared step meets only the not-shared one.
  World v("PREEMPT_CLASS[short] = low\n");
  v.machine({"m1", {{"short", 4}, {"long", 4}}, 16});
  keeper.nodes = {{0, 1, 1, 0, {"m1"}}};
  v.active(v.step(keeper));
  // The default sharing value makes this step a shared one, so the reason now lies with the
  // running step's own specification, and the text changes accordingly.
  v.ask(v.step(StepSpec()));
  report = v.report(0);
  EXPECT_NE(report.find("\nThe following machine is unable to meet the Basic Requirements.\n\n"
                        "   m1 : A non-preemptable job step with the specification \"node_usage = not_shared\" is "
                        "running on this machine.\n"),
            std::string::npos)
      << report;
}

// The limit of steps under enforced consumable resources belongs to a
// confinement this machine daemon lacks: a machine whose word says 70
// such steps run still takes the step.
TEST(StepAnalysisTest, EnforcedStepsNeverReachTheirLimit) {
  World w("ENFORCE_RESOURCE_USAGE = true\n");
  VdMachine* m = w.machine({"m1", {{"short", 4}}, 16});
  // The World reads the machine when report() runs, so setting the word after machine() is early
  // enough.
  m->setWord(VdMachine::kEnforcedSteps, 70);
  w.ask(w.step(StepSpec()));
  EXPECT_EQ(w.report(), success(1));
}


// A switch adapter on `fabric` with `windows` free windows; `up` false:
// its one connection is down.
VdSwitchAdapter* switchOn(const char* name, int fabric, int windows, bool up = true) {
  // The caller takes the pointer and appends it to a machine's adapters or to an aggregate's
  // members.
  auto* a = new VdSwitchAdapter();
  a->adapterName() = name;
  a->networkType() = "switch";
  a->fabricNumber(fabric);
  a->connectionStates().insert(up ? 1 : 0);
  // Window ids run from 0 to windows - 1, so 4 gives 0, 1, 2 and 3, all free.
  for (int w = 0; w < windows; ++w) a->windowIds().addWindow(w);
  // Total and free blocks are equal, which leaves the windows and the connection as the things a
  // test varies.
  a->rcxtBlocks(8);
  a->freeRcxtBlocks(8);
  return a;
}

// Adds one requirement to a step that already exists, so it must be called before report(). Tests
// give subsystem 1 for the switch requirements and 0 for the ethernet one.
void askAdapter(JobStep* s, const char* name, int subsystem, int instances = 1) {
  auto* r = new AdapterReq();
  r->name() = name;
  r->subsystem(subsystem);
  r->instances(instances);
  s->adapterReqs().append(r);
}

// A parallel step of one node type needing two machines of one task.
StepSpec twoMachines() {
  StepSpec s;
  s.mode = MODE_PARALLEL;
  // One task on each of exactly 2 machines, hence the "minimum of 2 tasks" in the window report.
  s.nodes = {{1, 2, 2, 0}};
  return s;
}

// Switch requirements through the driver: per-fabric sections against
// the cluster's one, the window shortage, names the cluster lacks, the
// fabric-zero report and the striped pass over aggregate adapters.
TEST(StepAnalysisTest, SwitchFabricsThroughTheDriver) {
  {
    World w;
    // Each fabric reaches only one of the two machines, so neither can hold a step that needs two,
    // and the report explains each fabric in a section of its own.
    w.machine({"m1", {{"short", 4}}, 8})->adapters().append(switchOn("sn0", 0, 4));
    w.machine({"m2", {{"short", 4}}, 8})->adapters().append(switchOn("sn1", 1, 4));
    JobStep* s = w.step(twoMachines());
    askAdapter(s, "switch", 1);
    w.ask(s);
    std::string report = w.report();
    EXPECT_NE(report.find("\nStatus of machines connected to switch fabric number 0:\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nStatus of machines connected to switch fabric number 1:\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("Status of machines in the Vandrel cluster"), std::string::npos) << report;
    // The same inputs with a host list naming both machines: the verdict does not change, only the
    // headings speak of the host list.
    std::string hosts = w.report(3, {"m1", "m2"});
    EXPECT_NE(hosts.find("\nStatus of machines in host list connected to switch fabric number 1:\n"),
              std::string::npos)
        << hosts;
  }
  {
    World w;
    w.machine({"m1", {{"short", 4}}, 8})->adapters().append(switchOn("sn0", 0, 1));
    w.machine({"m2", {{"short", 4}}, 8})->adapters().append(switchOn("sn0", 0, 1));
    JobStep* s = w.step(twoMachines());
    // Asks for 2 instances where each adapter has a single window, so no task fits and the
    // supported count is 0 against the 2 required.
    askAdapter(s, "switch", 1, 2);
    w.ask(s);
    JobStep* plain = w.step(twoMachines());
    // The adapters made above have the network type "switch" only, so this name is unknown to the
    // cluster. Searching with banner(2) in front ties the message to the second step.
    askAdapter(plain, "ethernet", 0);
    w.ask(plain);
    std::string report = w.report();
    EXPECT_NE(report.find("\nThis job step has a minimum of 2 tasks.\n"
                          "The available adapter windows can support 0 tasks of this job step.\n"
                          "The available adapter windows of machines in the cluster are insufficient to meet the "
                          "requirement(s) of this job step.\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find(banner(2) + "The network_type name \"ethernet\" is not configured for this Vandrel "
                                      "cluster.\n"),
              std::string::npos)
        << report;
  }
  {
    // One fabric: the cluster's heading; css0 in user space ends at fabric 0.
    World w;
    w.machine({"m1", {{"short", 4}}, 8})->adapters().append(switchOn("sn0", 0, 4));
    w.machine({"m2", {{"short", 1}}, 8})->adapters().append(switchOn("sn0", 0, 4));
    StepSpec three = twoMachines();
    // Now 2 tasks on each of 2 machines. The 4 windows suffice, but m2 has only 1 initiator, so
    // the initiators are the reason given.
    three.nodes = {{2, 2, 2, 0}};
    JobStep* s = w.step(three);
    askAdapter(s, "css0", 1);
    w.ask(s);
    std::string report = w.report();
    EXPECT_NE(report.find("\nStatus of machines in the Vandrel cluster:\n"), std::string::npos) << report;
    EXPECT_NE(report.find("m2 : Machine has 1 configured initiator(s) of class \"short\". Node Type 0 needs 2 "
                          "initiator(s) of this class."),
              std::string::npos)
        << report;
  }
  {
    // Aggregates on two fabrics: the striped pass over each.
    World w;
    for (const char* name : {"m1", "m2"}) {
      VdMachine* m = w.machine({name, {{"short", 4}}, 8});
      auto* aggregate = new VdAdapter();
      aggregate->adapterName() = "agg0";
      aggregate->networkType() = "aggregate";
      aggregate->members().append(switchOn("sn0", 0, 4));
      // On m2 the connection to fabric 1 is down. Fabric 0 thus has two connected machines and
      // fabric 1 only m1.
      aggregate->members().append(switchOn("sn1", 1, 4, std::string(name) == "m1"));
      m->adapters().append(aggregate);
    }
    // Needs one machine, and m1 is connected to both fabrics, so it succeeds. The next step needs
    // two machines on every fabric and fails on fabric 1.
    JobStep* one = w.step(StepSpec());
    askAdapter(one, "sn_all", 1);
    w.ask(one);
    JobStep* both = w.step(twoMachines());
    askAdapter(both, "sn_all", 1);
    w.ask(both);
    std::string report = w.report();
    EXPECT_NE(report.find(success(1)), std::string::npos) << report;
    EXPECT_NE(report.find("Job step has \"striped\" switch adapter requirements. However, machines connected to "
                          "switch fabric number 1 can not meet these requirements.\n\n"
                          "Status of machines connected to switch fabric number 1:\n"),
              std::string::npos)
        << report;
  }
  {
    // A fabric configured on a machine whose connection to it is down.
    World w;
    VdMachine* m = w.machine({"m1", {{"short", 4}}, 8});
    auto* aggregate = new VdAdapter();
    aggregate->adapterName() = "agg0";
    aggregate->networkType() = "aggregate";
    aggregate->members().append(switchOn("sn0", 0, 4));
    // Fabric 1 exists in the configuration but has no connected machine at all, unlike the case
    // above where m1 still reached it. That is why the message has no machine section after it.
    aggregate->members().append(switchOn("sn1", 1, 4, false));
    m->adapters().append(aggregate);
    JobStep* s = w.step(StepSpec());
    askAdapter(s, "sn_all", 1);
    w.ask(s);
    EXPECT_EQ(w.report(), banner(1) + "Job step has \"striped\" switch adapter requirements. However, the machines "
                                      "in the Vandrel cluster are not connected to switch fabric number 1.\n");
  }
}

}  // namespace
