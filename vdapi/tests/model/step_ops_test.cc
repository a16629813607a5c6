// The step's operations over a dispatch: the master machine check, the
// executables' size, usage totals, the switch table, the adapter walk, the
// machine binding of a received step, and a job's cluster files.
#include <gtest/gtest.h>

#include "vdapi/model/cluster_file.h"
#include "vdapi/model/job.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/tests/model/machine_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

// A task with `instances` instances on the machines named.
Task* task(int parallelType, std::initializer_list<const char*> machines, const char* exec = "", long long size = 0) {
  // Instances get the ids 0, 1, 2 in the order of the machine names. Each holds its machine by
  // name with a null record, so a test that needs the record must bind it afterwards.
  Task* t = new Task();
  t->parallelType(parallelType);
  t->taskVars().executable(exec);
  t->taskVars().setExecSize(size);
  int id = 0;
  for (const char* m : machines) {
    TaskInstance* ti = new TaskInstance();
    ti->taskId(id++);
    ti->machine(m, nullptr);
    t->instances().append(ti);
  }
  return t;
}

// The machines are added in the order given, which matters because the master check compares
// against the first one. Their status is null, as these tests read no usage from them.
void addMachines(Step& s, std::initializer_list<const char*> names) {
  for (const char* n : names) s.machineList().addMachine(new VdMachine(n), nullptr);
}

// The node is already in the step's list when it is returned, so callers add tasks to it in place.
Node* oneNode(Step& s) {
  Node* n = new Node();
  s.nodes().append(n);
  return n;
}

// The answer is 1 when there is no master task, or when the master instances and the machine list
// are both empty, or when the one master instance is on the first machine. A master instance
// elsewhere gives 0, and so does having only one of the two sides.
TEST(StepOps, VerifyMasterMachineAgreesOrRefuses) {
  const struct {
    const char* what;
    bool master;
    std::initializer_list<const char*> masterOn;
    std::initializer_list<const char*> machines;
    int want;
  } kCases[] = {
      {"no master task", false, {}, {"node1", "node2"}, 1},
      {"master on the first machine", true, {"node1"}, {"node1", "node2"}, 1},
      {"names compared without case", true, {"NODE1"}, {"node1"}, 1},
      {"no machines and no master instance", true, {}, {}, 1},
      {"master on the second machine", true, {"node2"}, {"node1", "node2"}, 0},
      {"two master instances, one elsewhere", true, {"node1", "node2"}, {"node1", "node2"}, 0},
      {"a master instance but no machines", true, {"node1"}, {}, 0},
      {"machines but no master instance", true, {}, {"node1"}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    JobStep s;
    s.setId("node1.1.0");
    Node* n = oneNode(s);
    if (c.master) n->addTask(task(Task::MASTER, c.masterOn));
    // This task sits on node2 in every case, even where node2 is not in the machine list. The
    // cases that still want 1 show that instances of other tasks do not count.
    n->addTask(task(Task::PARALLEL, {"node2"}));
    addMachines(s, c.machines);
    EXPECT_EQ(s.verifyMasterMachine(), c.want);
  }
}

TEST(StepOps, ExecSizeCountsEachExecutableOnceInKilobytes) {
  JobStep s;
  EXPECT_EQ(s.execSize(), 0);
  Node* n = oneNode(s);
  n->addTask(task(Task::MASTER, {}, "/bin/a", 1000));
  n->addTask(task(Task::PARALLEL, {}, "/bin/a", 1000));  // the same file again
  Node* m = oneNode(s);
  // With /bin/a counted once the sum is 1000 + 2049 = 3049 bytes. That is 2.98 units of 1024,
  // which gives 3.
  m->addTask(task(Task::PARALLEL, {}, "/bin/b", 2049));
  m->addTask(task(Task::PARALLEL, {}, "/bin/c", 0));  // size unknown: adds nothing
  EXPECT_EQ(s.execSize(), 3);                          // 3049 bytes, rounded up
  JobStep big;
  // 5 << 40 bytes divided by 1024 is 5 << 30, or 5368709120 kilobytes. This is too big for a
  // 32-bit int, so the size has to stay 64 bits wide through the sum and the division.
  oneNode(big)->addTask(task(Task::UNSPECIFIED, {}, "/bin/big", 5LL << 40));
  EXPECT_EQ(big.execSize(), 5LL << 30);
}

TEST(StepOps, RecalcUsageTotalSumsTheCurrentDispatch) {
  JobStep s;
  Status* a = new Status();
  Status* b = new Status();
  rusage64 u{};
  // The two user times are 1.6 s and 2.5 s. Their microseconds add up to 1100000, so a second must
  // be carried to reach 4 s and 100000 microseconds.
  u.ru_utime = {1, 600000};
  u.ru_maxrss = 100;
  u.ru_minflt = 5;
  a->accumRusage(u);
  // Only this status has starter usage, so the starter total of the step is its 1 second alone.
  a->setStarterRusage(u);
  // The record is reused with just the time and the memory changed. The 5 minor faults remain and
  // are counted for both machines, which makes 10.
  u.ru_utime = {2, 500000};
  // The resident size is a peak and not a sum, so 100 and 300 give 300.
  u.ru_maxrss = 300;
  b->accumRusage(u);
  s.machineList().addMachine(new VdMachine("node1"), a);
  s.machineList().addMachine(new VdMachine("node2"), b);
  s.machineList().addMachine(new VdMachine("node3"), new Status());  // no usage yet
  for (int round = 0; round < 2; round++) {  // recomputed, not added to
    s.recalcUsageTotal();
    const rusage64& step = s.stepRusage().usage();
    EXPECT_EQ(step.ru_utime.tv_sec, 4);
    EXPECT_EQ(step.ru_utime.tv_usec, 100000);
    EXPECT_EQ(step.ru_maxrss, 300);
    EXPECT_EQ(step.ru_minflt, 10);
    EXPECT_EQ(s.starterRusage().usage().ru_utime.tv_sec, 1);
  }
  JobStep empty;
  // A stale count is planted in a step without machines: the totals must be cleared even when
  // there is nothing to add.
  empty.stepRusage().usage().ru_minflt = 9;
  empty.recalcUsageTotal();
  EXPECT_EQ(empty.stepRusage().usage().ru_minflt, 0);
}

// A parallel step on node1 whose instance uses sn0 in user space
// (window 5), sn0 in IP mode and sn1 without a window.
class SwitchStep : public ::testing::Test {
 protected:
  // The machine list and the task instance are both filled before bindMachines, which links the
  // one to the other by machine name.
  void SetUp() override {
    step.setId("node1.4.0");
    step.setMode(MODE_PARALLEL);
    VdMachine* node1 = new VdMachine("node1");
    VdSwitchAdapter* sn0 = new VdSwitchAdapter();
    sn0->adapterName() = "sn0";
    // The switch table reports this lid as its adapter key, and windowsOf searches by it.
    sn0->lid(77);
    node1->adapters().append(sn0);
    VdAdapter* eth = new VdAdapter();
    eth->adapterName() = "eth0";
    node1->adapters().append(eth);
    step.machineList().addMachine(node1, nullptr);
    Task* t = task(Task::PARALLEL, {"node1"});
    oneNode(step)->addTask(t);
    UiLink<TaskInstance>* c = nullptr;
    TaskInstance* ti = t->instances().list().next(c);
    // The helper numbered the instance 0. Changing it to 3 lets the table test tell a copied task
    // id from a default one.
    ti->taskId(3);
    // Only the first of the three usages belongs in the switch table. The eth0 usage is in IP
    // mode, and the second sn0 usage is in user space but has window -1, meaning none.
    use(*ti, "sn0", AdapterUsage::US, 5, "MPI");
    use(*ti, "eth0", AdapterUsage::IP, -1, "MPI");
    use(*ti, "sn0", AdapterUsage::US, -1, "TOVA");
    // Until this call the instance knows its machine only by name. Afterwards it points at the
    // record in the step's own list, which is where the adapters are.
    step.bindMachines();
  }
  static void use(TaskInstance& ti, const char* adapter, int mode, int window, const char* protocol) {
    AdapterUsage* u = new AdapterUsage();
    // The count is read before the append, so the usages are numbered 0, 1 and 2.
    u->setNumber(ti.adapterUsages().count());
    u->adapterName() = adapter;
    u->mode(mode);
    u->window(window);
    u->protocol() = protocol;
    u->rcxtBlocks(2);
    ti.adapterUsages().append(u);
  }
  JobStep step;
};

TEST_F(SwitchStep, BuildSwitchTableTakesUserSpaceWindowsOnly) {
  // The result is the number of entries made, one out of three usages.
  ASSERT_EQ(step.buildSwitchTable(), 1);
  VdSwitchTable::protocol p = step.switchTable().entry(0);
  EXPECT_STREQ(p.protocolName.c_str(), "MPI");
  EXPECT_EQ(p.taskId, 3);
  EXPECT_STREQ(p.machine.c_str(), "node1");
  EXPECT_STREQ(p.adapter.c_str(), "sn0");
  EXPECT_EQ(p.adapterKey, 77);  // the lid of node1's sn0
  EXPECT_EQ(p.window, 5);
  EXPECT_EQ(p.rcxtBlocks, 2);
  Vector<int> windows(0, 5);
  // The machine name is matched without regard to case, and a machine without entries gives 0, as
  // node2 does below.
  EXPECT_EQ(step.switchTable().windowsOf("NODE1", 77, windows), 1);
  EXPECT_EQ(windows[0], 5);
  EXPECT_EQ(step.switchTable().windowsOf("node2", 77, windows), 0);
  EXPECT_EQ(step.buildSwitchTable(), 1);  // rebuilt, not appended
  step.displaySwitchTable();

  // Dispatch data: it comes with the central manager's start order, never
  // from the user proxy, and goes with removeDispatchData.
  for (int word : {0x32000003, vd::kRouteProxyJob}) {
    vd_test::Encoder enc(word);
    ASSERT_EQ(enc.s.route(&step), 1);
    vd_test::Decoder d(enc.bytes(), word);
    JobStep got;
    // A pointer that is not null makes route_decode fill the object it points to, so the checks
    // can read `got` directly.
    Element* into = &got;
    ASSERT_EQ(Element::route_decode(d.s, into), 1);
    EXPECT_EQ(got.switchTable().size(), word == 0x32000003 ? 1 : 0) << std::hex << word;
  }
  step.removeDispatchData();
  EXPECT_EQ(step.switchTable().size(), 0);
}

// The functor's result steers the walk: 1 goes on to the next adapter and 0 stops it.
// traverseAdapters returns the adapter it stopped at, or null when no call returned 0.
TEST_F(SwitchStep, TraverseAdaptersStopsWhereTheFunctorSays) {
  struct FirstSwitch : StepAdapterFunctor {
    FirstSwitch() : StepAdapterFunctor("test") {}
    int operator()(VdAdapter* a) override { return a->isType(vd::kAdapterSwitch) ? 0 : 1; }
  } first;
  VdAdapter* found = step.traverseAdapters(first);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->adapterName().c_str(), "sn0");
  struct Count : StepAdapterFunctor {
    Count() : StepAdapterFunctor("test") {}
    // The comma expression counts the adapter and then yields 1, so the walk runs to its end. sn0
    // is met twice because two usages name it.
    int operator()(VdAdapter*) override { return ++seen, 1; }
    int seen = 0;
  } count;
  EXPECT_EQ(step.traverseAdapters(count), nullptr);
  EXPECT_EQ(count.seen, 3);  // one per usage whose adapter the machine has
}

TEST_F(SwitchStep, LogsBothMachineListsAndBindsMachines) {
  UiLink<Node>* nc = nullptr;
  Node* n = step.nodes().list().next(nc);
  UiLink<Task>* tc = nullptr;
  Task* t = n->tasks().list().next(tc);
  UiLink<TaskInstance>* ic = nullptr;
  TaskInstance* ti = t->instances().list().next(ic);
  StepMachineList::Link* mc = nullptr;
  EXPECT_EQ(ti->machine(), step.getFirstMachine(mc));
  // The two display calls have no result to check. They are run to show that they cope with a
  // bound step whose machine has a null status.
  step.displayMachineList();
  step.displayAssignedMachines();
}

class IndexedMachines : public vd_test::MachineConfigDir {};

// A start order to node2 carries only node2 in the machine list, but every
// non-master instance: each binds to the machine record of its name.
TEST_F(IndexedMachines, ReceivedInstancesBindToTheirMachines) {
  // Both records are made before anything is decoded, so that node1 can later be found in the
  // index although the received step does not list it.
  VdMachine* node1 = dynamic_cast<VdMachine*>(Machine::get_machine("node1"));
  VdMachine* node2 = dynamic_cast<VdMachine*>(Machine::get_machine("node2"));
  ASSERT_NE(node1, nullptr);
  ASSERT_NE(node2, nullptr);
  JobStep sent;
  sent.setId("node1.6.0");
  sent.machineList().addMachine(node2, nullptr);
  Node* n = oneNode(sent);
  // The three names cover the three outcomes: node1 is known only to the index, node2 is in the
  // step's list as well, and the last is known to neither.
  n->addTask(task(Task::PARALLEL, {node1->name().c_str(), node2->name().c_str(), "elsewhere.invalid"}));
  vd_test::Encoder enc(0x32000003);
  ASSERT_EQ(enc.s.route(&sent), 1);
  vd_test::Decoder d(enc.bytes(), 0x32000003);
  JobStep got;
  Element* into = &got;
  ASSERT_EQ(Element::route_decode(d.s, into), 1);
  UiLink<Node>* nc = nullptr;
  UiLink<Task>* tc = nullptr;
  Task* t = got.nodes().list().next(nc)->tasks().list().next(tc);
  // Null pointers are collected too, so that position i still matches the i-th machine name above.
  std::vector<VdMachine*> bound;
  UiLink<TaskInstance>* ic = nullptr;
  while (TaskInstance* ti = t->instances().list().next(ic)) bound.push_back(ti->machine());
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[0], node1);  // from the index
  EXPECT_EQ(bound[1], node2);  // from the step's own list
  EXPECT_EQ(bound[2], nullptr);
  // find_indexed only looks a name up, so asking here cannot itself create the record whose
  // absence is being checked.
  EXPECT_EQ(Machine::find_indexed("elsewhere.invalid"), nullptr);  // nothing was made
}

TEST(StepOps, NqsAndCheckpointWordsTravelWhereTheyBelong) {
  JobStep s;
  s.setId("node1.5.0");
  s.setMode(MODE_NQS);
  s.setNqsFlag(1);
  s.nqsSubmitQueue() = "batch";
  s.nqsQueryQueues() = "batch fast";
  s.setCkptPendingType(2);
  s.setCkptRunning(1);
  // An empty route is enough, as the test asks only whether one arrives and not what it holds.
  RemoteCmdParms* route = new RemoteCmdParms();
  s.setCkptRemoteRoute(route);
  EXPECT_TRUE(s.isNQS());
  const struct {
    int word;
    bool words;  // the checkpoint words
    bool route;
  } kCases[] = {
      {vd::kRouteJobQueue, true, true},
      {0x22000092, true, true},           // another queue daemon
      {vd::kRouteQueryAnswer, true, false},
      {vd::kRouteProxyJob, false, false},  // never from the user proxy
  };
  // The NQS fields must arrive under each of the four words. The checkpoint fields stay behind for
  // the proxy, and the remote route goes to the two queue daemon words only. A field left out
  // shows as the 0 or null of a new step.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    vd_test::Encoder enc(c.word);
    ASSERT_EQ(enc.s.route(&s), 1);
    vd_test::Decoder d(enc.bytes(), c.word);
    JobStep got;
    Element* into = &got;
    ASSERT_EQ(Element::route_decode(d.s, into), 1);
    EXPECT_STREQ(got.nqsQueryQueues().c_str(), "batch fast");
    EXPECT_EQ(got.nqsFlag(), 1);
    EXPECT_EQ(got.ckptPendingType(), c.words ? 2 : 0);
    EXPECT_EQ(got.ckptRunning(), c.words ? 1 : 0);
    EXPECT_EQ(got.ckptRemoteRoute() != nullptr, c.route);
  }
}

// A relative local path is completed from the job's submit directory, and a relative remote path
// from the step's initial directory. An empty remote path takes the completed local path, so
// in.dat ends up with the same path on both sides.
TEST(JobClusterFiles, ResolveRemoteClusterFiles) {
  Job job;
  job.submitDir() = "/home/alice/run";
  JobStep* step = new JobStep();
  step->stepVars().initialDir() = "/scratch/alice";
  // The step must be in the job before the paths are resolved, because its initial directory is
  // the base for x.copy.
  job.stepList().addStep(step);
  Job::addClusterFile(job.clusterInputFiles(), "in.dat", "");
  Job::addClusterFile(job.clusterInputFiles(), "/data/x", "x.copy");
  Job::addClusterFile(job.clusterOutputFiles(), "out/", "/abs/out");
  EXPECT_EQ(job.resolveRemoteClusterFiles(), 0);
  std::string got;
  for (UiList<ClusterFile>* files : {&job.clusterInputFiles(), &job.clusterOutputFiles()}) {
    UiLink<ClusterFile>* c = nullptr;
    while (ClusterFile* f = files->next(c)) {
      got += std::string(f->localPath().c_str()) + ">" + f->remotePath().c_str() + " ";
    }
  }
  EXPECT_EQ(got, "/home/alice/run/in.dat>/home/alice/run/in.dat /data/x>/scratch/alice/x.copy "
                 "/home/alice/run/out/>/abs/out ");
  // A second run is harmless: after the first one the paths all begin with a slash, so there is
  // nothing left to put in front of them.
  EXPECT_EQ(job.resolveRemoteClusterFiles(), 0);  // whole paths stay as they are
}

TEST(StepOps, PrintMeGivesOneItemALine) {
  JobStep s;
  s.setId("node1.7.0");
  s.setState(STATE_RUNNING);
  // The flags are printed in hexadecimal and the dispatch time as plain seconds, which the
  // expected lines below spell out.
  s.setFlags(0x4);
  s.setDispatchTime(1700000000);
  Status* st = new Status();
  st->state(Status::RUNNING);
  s.machineList().addMachine(new VdMachine("node2"), st);
  string out("");
  s.printMe(out);
  std::string text = out.c_str();
  EXPECT_NE(text.find("Step id: node1.7.0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Flags: 0x4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Dispatch time: 1700000000\n"), std::string::npos) << text;
  // This search ends before the status value, so the wording after it can change without breaking
  // the test. The other lines are matched up to their newline.
  EXPECT_NE(text.find("Machine: node2 status "), std::string::npos) << text;
}

}  // namespace
