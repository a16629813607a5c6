// The queue daemon's outbound step transactions on the wire: an
// in-process daemon on a test cluster (node1) sends to scripted machine
// daemons on node3 and node4 and to a scripted central manager on node2,
// each a vdpeer process of its own, through the library's real queues.
// The job start's filter is checked by decoding what it encodes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/report_transactions.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "schedd/transaction_route_scope.h"
#include "tests/support/test_cluster.h"
#include "tests/support/vdpeer_process.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/types.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"
#include "vdapi/tests/sync/sync_test_support.h"

namespace {

using vd_test::ClusterOptions;
using vd_test::jsonField;
using vd_test::TestCluster;
using vd_test::VdPeerProcess;

VdMachine* machine(const char* name) { return dynamic_cast<VdMachine*>(Machine::get_machine(name)); }
bool has(const std::string& text, const std::string& f) { return text.find(f) != std::string::npos; }

class WireDaemon : public LmDaemon {
 public:
  WireDaemon() : LmDaemon(1) {}
  // The ends of these tests' jobs are not what they check, and the fixture
  // empties the trees and deletes the daemon at its end: no job ends on a
  // thread of its own meanwhile.
  int startStepsTerminatedThread(ScheddJob*) override { return 0; }
  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
  void setOwnMachine(VdMachine* m) { own_machine_ = m; }
  void emptyTrees() {
    std::vector<Job*> jobs;
    {
      globalScheddTreeLock.pr();
      BT_Path::Path path(0, 5);
      for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
        jobs.push_back(static_cast<ScheddJob*>(e)->job());
      }
      BT_Path::Path sp(0, 5);
      for (void* e = step_path_.locate_first(sp); e; e = step_path_.locate_next(sp)) {
        ScheddStep* s = static_cast<ScheddStep*>(e);
        for (int i = 0; i < s->machineCount(); i++) s->dequeueStep(i);
      }
      globalScheddTreeLock.v();
    }
    for (Job* j : jobs) deleteJob(j);
  }
};

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions o = ClusterOptions::of(5);
    o.central_managers = {2};
    o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 5\nTIMER_SCALE = 10\n";
    cluster_ = std::make_unique<TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    ASSERT_EQ(cluster_->useAs(1), "");
    daemon_ = new WireDaemon();
    daemon_->setSpool(cluster_->spoolDir(1));
    daemon_->do_sec_setup();
    ASSERT_EQ(daemon_->createJobQueue(), nullptr);
    daemon_->cmChange(string("node2"));
  }
  void TearDown() override {
    if (daemon_) daemon_->emptyTrees();
    peers_.clear();
    Machine::clearMachines();
    Machine::_allocFcn = Machine::allocateVdMachine;
    delete daemon_;
    daemon_ = nullptr;
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }

  VdPeerProcess& peer(int i, const std::vector<std::string>& commands) {
    peers_.push_back(std::make_unique<VdPeerProcess>(*cluster_, i));
    EXPECT_TRUE(peers_.back()->ok());
    for (const std::string& c : commands) EXPECT_EQ(peers_.back()->command(c), "") << c;
    return *peers_.back();
  }
  // The central manager: every report acknowledged.
  VdPeerProcess& centralManager() {
    return peer(2, {"role cm", "rule 114 read str,int,eor answer int:1", "rule 8 read str,int,eor answer int:1",
                    "rule 12 read str,int,eor answer int:1", "rule 10 read str,int,int,eor answer int:1",
                    "rule 11 read str,int,str,eor answer int:1", "rule 22 read eor"});
  }
  // A machine daemon answering a job start with `answer`.
  VdPeerProcess& startd(int i, int answer) {
    return peer(i, {"role startd", "rule 3 read elem,eor answer int:" + std::to_string(answer),
                    "rule 56 read str,eor answer int:1", "rule 53 read str,eor answer int:1", "rule 17 read str,eor",
                    "rule 55 read str,int,eor answer int:1"});
  }

  // Job `number` of node1 with `steps` Idle steps, stored and entered in
  // the trees; its step `started`.
  ScheddStep* addJob(int number, int steps, int started, const char* apiHost = nullptr, int apiPort = 0,
                     unsigned stepFlags = 0) {
    LmJob* j = new LmJob();
    j->setNumber(number);
    j->setScheddHost("node1");
    j->setQueueKey(number);
    if (apiHost) {
      j->setApi(1, apiPort);
      j->submitHost() = apiHost;
    }
    for (int i = 0; i < steps; i++) {
      JobStep* s = new JobStep();
      s->setId(string("node1.") + string(number) + "." + string(i));
      s->setNumber(i);
      s->setState(STATE_IDLE);
      s->stepVars().setFlags(VARS_RESTART);
      s->setFlags(stepFlags);
      j->stepList().addStep(s);
      s->setJob(j);
    }
    daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); });
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    std::string id = "node1." + std::to_string(number) + "." + std::to_string(started);
    ScheddStep* ss = daemon_->findStep(string(id.c_str()), "test");
    if (ss) ss->rel_stepRef("test");
    return ss;
  }
  // The central manager's JobStart for `s` on `machines`.
  void jobStart(ScheddStep* s, std::vector<const char*> machines, int when) {
    JobStep copy;
    copy.setId(s->step()->id());
    copy.setState(STATE_IDLE);
    copy.setFlags(s->step()->flags());
    copy.setDispatchTime(when);
    copy.stepVars().setFlags(VARS_RESTART);
    for (const char* m : machines) copy.machineList().addMachine(machine(m), new Status());
    vd_test::Encoder enc(0x32000003);
    string sid = s->step()->id();
    enc.s.route(sid);
    Element* e = &copy;
    enc.s.route(e);
    vd_test::Bytes b = enc.bytes();
    vd_test::Decoder d(b);
    daemon_->jobStartCommand(d.s);
  }
  // "code":N followed by its comma, so that 11 never matches 114.
  static std::string codeField(int code) { return jsonField("code", code) + ","; }
  static std::string in(VdPeerProcess& p, int code, int nth = 1, double seconds = 30) {
    std::string why;
    std::string line = p.waitLine({jsonField("dir", "in"), codeField(code)}, seconds, nth, &why);
    EXPECT_NE(line, "") << why;
    return line;
  }
  static size_t count(VdPeerProcess& p, int code) {
    return p.linesWith({jsonField("dir", "in"), codeField(code)}).size();
  }

  std::unique_ptr<TestCluster> cluster_;
  WireDaemon* daemon_ = nullptr;
  std::vector<std::unique_ptr<VdPeerProcess>> peers_;
};

// A two-machine step of a three-step job: each machine daemon gets one job
// start under 0x24000003 carrying the started step alone, and the central
// manager hears the step Pending.
TEST_F(WireTest, EachMachineGetsOneJobStartWithTheStartedStepAlone) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3, 1);
  VdPeerProcess& m4 = startd(4, 1);
  ScheddStep* s = addJob(5, 3, 1);
  ASSERT_NE(s, nullptr);
  jobStart(s, {"node3", "node4"}, 1700000000);
  for (VdPeerProcess* p : {&m3, &m4}) {
    std::string line = in(*p, 3);
    EXPECT_TRUE(has(line, "\"word\":\"0x24000003\"")) << line;
    EXPECT_TRUE(has(line, "\"steps\":[[\"node1.5.1\",")) << line;
    EXPECT_FALSE(has(line, "node1.5.0")) << line;
    EXPECT_FALSE(has(line, "node1.5.2")) << line;
  }
  std::string pending = in(cm, 114);
  EXPECT_TRUE(has(pending, "\"node1.5.1\",1700000000")) << pending;
  EXPECT_EQ(count(m3, 3), 1u);
  EXPECT_EQ(count(m4, 3), 1u);
  EXPECT_EQ(count(cm, 11), 0u);
}

// A machine daemon that refuses (-1 already dispatched, 0 cannot start)
// rejects the step once: the central manager hears 114, then 11 naming
// that machine, and the start is not sent again. On a two-machine step
// the other machine is told to vacate first.
TEST_F(WireTest, ARefusedStartRejectsTheStepOnceWithTheMachinesName) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& m3 = startd(3, 1);
  VdPeerProcess& m4 = startd(4, 1);
  int nth = 0;
  for (int answer : {-1, 0}) {
    SCOPED_TRACE(answer);
    nth++;
    ASSERT_EQ(m4.command("rule 3 read elem,eor answer int:" + std::to_string(answer)), "");
    ScheddStep* s = addJob(answer == -1 ? 6 : 7, 1, 0);
    ASSERT_NE(s, nullptr);
    std::string id = answer == -1 ? "node1.6.0" : "node1.7.0";
    jobStart(s, {"node4"}, 1700000100);
    std::string reject = in(cm, 11, nth);
    EXPECT_TRUE(has(reject, "[\"" + id + "\",")) << reject;
    EXPECT_TRUE(has(reject, "\"node4\"")) << reject;
    std::vector<std::string> order = cm.linesWith({jsonField("dir", "in"), "\"" + id + "\""});
    ASSERT_GE(order.size(), 2u);
    EXPECT_TRUE(has(order[0], "\"code\":114,")) << order[0];
    // The peer writes its line once the exchange is over, which may be
    // after the queue daemon has acted on the answer.
    in(m4, 3, nth);
    EXPECT_EQ(m4.linesWith({jsonField("dir", "in"), codeField(3), "\"" + id}).size(), 1u);
  }
  ASSERT_EQ(m4.command("rule 3 read elem,eor answer int:0"), "");
  ScheddStep* s = addJob(16, 1, 0);
  ASSERT_NE(s, nullptr);
  jobStart(s, {"node3", "node4"}, 1700000150);
  in(m3, 56);
  in(m4, 3, 3);
  EXPECT_EQ(m4.linesWith({jsonField("dir", "in"), codeField(3), "\"node1.16.0"}).size(), 1u);
}

// After a CM_Notify names another central manager, a report still
// waiting goes to the new one.
TEST_F(WireTest, AReportWaitingForAVanishedManagerGoesToTheNewOne) {
  VdPeerProcess& m3 = startd(3, 1);
  (void)m3;
  ScheddStep* s = addJob(9, 1, 0);
  ASSERT_NE(s, nullptr);
  jobStart(s, {"node3"}, 1700000300);  // the 114 finds nobody on node2
  daemon_->cmChange(string("node5"));
  VdPeerProcess& cm5 = peer(5, {"role cm", "rule 114 read str,int,eor answer int:1"});
  std::string pending = in(cm5, 114, 1, 90);
  EXPECT_TRUE(has(pending, "\"node1.9.0\",1700000300")) << pending;
}

// While the central manager collects every job (25), the daemon's reports
// wait; 118 lets them go.
TEST_F(WireTest, ReportsWaitForEnableNegotiatorQueueAfterSendAllJobs) {
  VdPeerProcess& cm = centralManager();
  startd(3, 1);
  MachineQueue* q = daemon_->negotiatorQueue(nullptr);
  ASSERT_NE(q, nullptr);
  q->blockQueue();  // as SendAllJobs does
  ScheddStep* s = addJob(10, 1, 0);
  ASSERT_NE(s, nullptr);
  jobStart(s, {"node3"}, 1700000400);
  std::string why;
  EXPECT_EQ(cm.waitLine({jsonField("dir", "in"), codeField(114)}, 2, 1, &why), "");
  VdMachine* cmMachine = nullptr;
  MachineQueue* again = daemon_->negotiatorQueue(&cmMachine);
  again->unBlockQueue(cmMachine);
  again->rel_ref();
  q->rel_ref();
  in(cm, 114);
}

// An interactive job's step refused by a drained daemon: its listener
// hears a JexEvent with the job id, the step id and the step under
// 0x2800001D.
TEST_F(WireTest, ADrainedDaemonTellsTheListenerOfARefusedStart) {
  centralManager();
  VdPeerProcess& api = peer(5, {"listen 9777", "rule 29 read str,str,elem,eor answer int:1"});
  ScheddStep* s = addJob(11, 1, 0, "node5", 9777);
  ASSERT_NE(s, nullptr);
  daemon_->drainCommand();
  jobStart(s, {"node3"}, 1700000500);
  std::string line = in(api, 29);
  EXPECT_TRUE(has(line, "\"word\":\"0x2800001D\"")) << line;
  EXPECT_TRUE(has(line, "\"node1.11\",\"node1.11.0\"")) << line;
}

// A no-allocate step of an interactive job whose API host is its only
// machine: the listener gets the step, and when the notice ends the step
// is removed there (the central manager hears 8).
TEST_F(WireTest, ANoAllocateNoticeRemovesTheStepOnTheApiHost) {
  VdPeerProcess& cm = centralManager();
  VdPeerProcess& api = peer(3, {"listen 9778", "rule 29 read str,str,elem,eor answer int:1"});
  ScheddStep* s = addJob(12, 1, 0, "node3", 9778, NO_ALLOCATE);
  ASSERT_NE(s, nullptr);
  jobStart(s, {"node3"}, 1700000600);
  std::string line = in(api, 29);
  EXPECT_TRUE(has(line, "\"word\":\"0x2800001D\"")) << line;
  std::string removed = in(cm, 8, 1, 60);
  EXPECT_TRUE(has(removed, "\"node1.12.0\"")) << removed;
}

// The central manager's JobNotRun for `id`, fed as it comes on the wire.
void notRun(LmDaemon* d, const char* id) {
  vd_test::Encoder enc(0x32000000);
  string sid(id), why("no machine can run it");
  enc.s.route(sid);
  enc.s.route(why);
  vd_test::Bytes b = enc.bytes();
  vd_test::Decoder in(b);
  d->jobNotrunCommand(in.s);
}

// A step of an interactive job that cannot be run: its listener hears a
// JexEvent with the job id, the step id and the step under 0x2800001D.
TEST_F(WireTest, ANotRunStepIsToldToItsListener) {
  centralManager();
  VdPeerProcess& api = peer(5, {"listen 9779", "rule 29 read str,str,elem,eor answer int:1"});
  ScheddStep* s = addJob(13, 1, 0, "node5", 9779);
  ASSERT_NE(s, nullptr);
  notRun(daemon_, "node1.13.0");
  std::string line = in(api, 29);
  EXPECT_TRUE(has(line, "\"word\":\"0x2800001D\"")) << line;
  EXPECT_TRUE(has(line, "\"node1.13\",\"node1.13.0\"")) << line;
}

// A listener that takes the notice and never answers gets three attempts,
// the first two each followed by a retry line, the last by the cancel.
TEST_F(WireTest, ASilentListenerGetsThreeAttempts) {
  vd_test::ScopedLogCapture log(D_ALWAYS);
  centralManager();
  VdPeerProcess& api = peer(5, {"listen 9780", "rule 29 read str,str,elem,eor never"});
  ScheddStep* s = addJob(14, 1, 0, "node5", 9780);
  ASSERT_NE(s, nullptr);
  notRun(daemon_, "node1.14.0");
  in(api, 29, 3, 90);
  for (const std::string& l : api.linesWith({jsonField("dir", "in"), codeField(29)})) {
    EXPECT_TRUE(has(l, "\"node1.14.0\"")) << l;
  }
  const std::string cancel =
      "API_EVENT: Maximum retries exceeded for step node1.14.0 on node5 to port 9780. Cancelling notification.\n";
  const std::string retry = "API_EVENT: Step node1.14.0 cannot notify API on node5 port 9780. Retrying notification.\n";
  EXPECT_TRUE(vd_test::eventually([&] { return log.count(cancel) > 0; }, std::chrono::seconds(60))) << log.text();
  EXPECT_EQ(log.count(retry), 2u) << log.text();
  EXPECT_EQ(log.count(cancel), 1u) << log.text();
}

// A silence of exactly the limit (CENTRAL_MANAGER_HEARTBEAT_INTERVAL, 300
// by default) is not reported; one second more is, with the manager's name.
TEST_F(WireTest, OnlyASilenceLongerThanTheLimitIsReportedToTheMaster) {
  VdPeerProcess& master = peer(1, {"role master", "rule 66 read str,eor"});
  daemon_->setOwnMachine(machine("node1"));
  daemon_->cmRecovery(string("node3"), 300);
  daemon_->cmRecovery(string("node2"), 301);
  // One queue in order: a 66 for the first would have come first.
  std::string line = in(master, 66, 1, 30);
  EXPECT_TRUE(has(line, "[\"node2\"")) << line;
  EXPECT_EQ(count(master, 66), 1u);
}

// An element of the type that travels to machine 0 alone.
class StepPartStandIn : public Element {
 public:
  int type() const override { return kTypeStepPart; }
  int routeContent(VdStream&) override { return 1; }
  void clear() override {}
};

// The job start's filter, by decoding what it encodes for each machine:
// the machine's own record, the nodes that list it, the master task and
// the step's type-52 parts only to machine 0.
TEST(JobStartFilter, EachMachineGetsItsOwnPart) {
  // No cluster needed: the filter reads only the step and its machines.
  // The test holds a reference on each machine until the job is gone.
  VdMachine* m[2] = {new VdMachine(string("fa")), new VdMachine(string("fb"))};
  for (VdMachine* x : m) x->get_ref("test");
  LmJob* jobp = new LmJob();
  LmJob& job = *jobp;
  job.setNumber(1);
  job.setScheddHost("h");
  JobStep* other = new JobStep();
  other->setId("h.1.0");
  JobStep* started = new JobStep();
  started->setId("h.1.1");
  for (VdMachine* x : m) started->machineList().addMachine(x, new Status());
  job.stepList().addStep(other);
  job.stepList().addStep(started);
  started->setJob(&job);
  other->setJob(&job);
  for (int i = 0; i < 2; i++) {
    Node* n = new Node();
    n->name() = string("n") + string(i);
    n->addMachine(m[i]->name(), m[i]);
    if (i == 0) {
      Task* master = new Task();
      master->name() = "master";
      master->parallelType(Task::MASTER);
      n->addTask(master);
    }
    Task* t = new Task();
    t->name() = string("t") + string(i);
    t->parallelType(Task::PARALLEL);
    n->addTask(t);
    started->nodes().append(n);
  }
  ScheddStep* s = new ScheddStep(started);
  s->get_stepRef("test");
  s->createMachineList();
  for (int index = 0; index < 2; index++) {
    SCOPED_TRACE(index);
    JobStartOutboundTransaction* t = new JobStartOutboundTransaction(s, nullptr, index);
    t->get_ref("test");
    vd_test::Bytes b;
    {
      TransactionRouteScope scope(t, vd::kVersionUnknown);
      vd::RouteScope::Enter enter(&scope);
      b = vd_test::encodeElement(&job, 0x24000003);
    }
    vd_test::Decoder d(b, 0x24000003);
    Element* got = nullptr;
    ASSERT_TRUE(Element::route_decode(d.s, got));
    Job* j = dynamic_cast<Job*>(got);
    ASSERT_NE(j, nullptr);
    std::set<std::string> steps, nodes, tasks;
    UiLink<JobStep>* sc = nullptr;
    for (JobStep* st = j->stepList().first(sc); st; st = j->stepList().next(sc)) {
      steps.insert(st->id().c_str());
      UiLink<Node>* nc = nullptr;
      while (Node* n = st->nodes().list().next(nc)) {
        nodes.insert(n->name().c_str());
        UiLink<Task>* tc = nullptr;
        while (Task* tk = n->tasks().list().next(tc)) tasks.insert(tk->name().c_str());
      }
    }
    EXPECT_EQ(steps, std::set<std::string>{"h.1.1"});
    EXPECT_EQ(nodes, std::set<std::string>{std::string("n") + std::to_string(index)});
    if (index == 0) {
      EXPECT_EQ(tasks, (std::set<std::string>{"master", "t0"}));
    } else {
      EXPECT_EQ(tasks, std::set<std::string>{"t1"});
    }
    vd::freeElement(got);
    // No model class carries type 52 yet; its rule holds for any element
    // of that type.
    StepPartStandIn part;
    EXPECT_EQ(t->enableRoute(&part), index == 0 ? 1 : 0);
    t->rel_ref("test");
  }
  s->rel_stepRef("test");
  delete jobp;
  for (VdMachine* x : m) x->rel_ref("test");
}

}  // namespace
