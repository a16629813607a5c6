// In-process state machine tests: a daemon whose orders to machine
// daemons and reports to the negotiator are caught instead of sent, four
// machines of a private hosts file, the real job queue file in a spool,
// and a JobStart order fed through a memory stream as the central manager
// would send it.
#ifndef SCHEDD_TESTS_STEP_TEST_SUPPORT_H
#define SCHEDD_TESTS_STEP_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/report_transactions.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "schedd/step_transactions.h"
#include "vdapi/auth/cmd_verifier.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/tests/config/config_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace step_test {

// An order caught on its way to a machine daemon; the test holds a
// reference until the end (or until it answers for the machine).
struct Order {
  int command;
  std::string machine;
  OutboundTransAction* t;
};

// A report or notice caught on its way to the negotiator.
struct Report {
  int command;
  std::string id;
  int dispatchTime;
  int completion;       // 10 only
  std::string machine;  // 11 only
  int holdType;         // 40 only
  int holdCommand;      // 40 only
  int verified = -1;    // 40 only: its verifier's check
  std::string why;      // 40 only: why the check failed
};

class StepDaemon : public LmDaemon {
 public:
  StepDaemon() : LmDaemon(1) {}
  ~StepDaemon() override { releaseOrders(); }

  int queueStepOrder(OutboundTransAction* t, VdMachine* m) override {
    std::lock_guard<std::mutex> g(mu);
    t->get_ref("test");
    orders.push_back({t->command(), m ? m->name().c_str() : "", t});
    return 1;
  }
  int sendToNegotiator(OutboundTransAction* t) override {
    Report r{t->command(), "", 0, 0, "", -1, 0, -1, ""};
    if (auto* js = dynamic_cast<JobStatusOutboundTransaction*>(t)) {
      r.id = js->reportedStepId().c_str();
      r.dispatchTime = js->dispatchTime();
    }
    if (auto* c = dynamic_cast<CMCompletionOutboundTransaction*>(t)) r.completion = c->completion();
    if (auto* c = dynamic_cast<CMRejectOutboundTransaction*>(t)) r.machine = c->rejectMachine().c_str();
    if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(t)) {
      r.holdType = h->parms()->holdType();
      r.holdCommand = h->parms()->command();
      string why;
      r.verified = vd::checkCmdVerifier(*h->parms(), &why);
      r.why = why.c_str();
    }
    std::lock_guard<std::mutex> g(mu);
    reports.push_back(r);
    return 1;
  }
  // Transactions for an API listener or another queue daemon, by host.
  int queueListenerTransaction(OutboundTransAction* t, const string& host, int port) override {
    std::lock_guard<std::mutex> g(mu);
    t->get_ref("test");
    sent.push_back({t->command(), std::string(host.c_str()) + ":" + std::to_string(port), t});
    return 1;
  }
  int queueScheddTransaction(OutboundTransAction* t, const string& host) override {
    std::lock_guard<std::mutex> g(mu);
    t->get_ref("test");
    sent.push_back({t->command(), host.c_str(), t});
    return 1;
  }
  void notifyUser(ScheddStep* s, int mail, int state) override {
    std::lock_guard<std::mutex> g(mu);
    mails.push_back({s->id().c_str(), mail, state});
  }
  int startStepsTerminatedThread(ScheddJob* j) override {
    std::lock_guard<std::mutex> g(mu);
    ended.push_back(j->job()->id().c_str());
    return 0;
  }

  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
  int counter(StepCounter c) { return stepCount(c); }

  // The orders and reports caught so far, and their commands.
  std::vector<int> orderCommands() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> out;
    for (auto& o : orders) out.push_back(o.command);
    return out;
  }
  std::vector<int> reportCommands() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<int> out;
    for (auto& r : reports) out.push_back(r.command);
    return out;
  }
  void clearCaught() {
    releaseOrders();
    std::lock_guard<std::mutex> g(mu);
    reports.clear();
    mails.clear();
  }
  void releaseOrders() {
    std::vector<Order> o;
    {
      std::lock_guard<std::mutex> g(mu);
      o.swap(orders);
    }
    for (auto& x : o) x.t->rel_ref("test");
    std::vector<Order> l;
    {
      std::lock_guard<std::mutex> g(mu);
      l.swap(sent);
    }
    for (auto& x : l) x.t->rel_ref("test");
  }
  // The counters as a recount over the step tree.
  std::vector<int> recount() {
    std::vector<int> c(kStepCounterCount, 0);
    globalScheddTreeLock.pr();
    BT_Path::Path path(0, 5);
    for (void* e = step_path_.locate_first(path); e; e = step_path_.locate_next(path)) {
      Step* st = static_cast<ScheddStep*>(e)->step();
      int k = -1;
      switch (st->state()) {
        case STATE_RUNNING: k = kCountRunning; break;
        case STATE_STARTING: k = kCountStarting; break;
        case STATE_PENDING: k = kCountPending; break;
        case STATE_IDLE: k = kCountIdle; break;
        case STATE_IDLE_15: k = kCountIdle15; break;
        case STATE_REMOVED: k = kCountRemoved; break;
        case STATE_REMOVE_PENDING: k = kCountRemovePending; break;
        case STATE_COMPLETED: k = kCountCompleted; break;
        case STATE_NOT_RUN: k = kCountNotRun; break;
        case STATE_PREEMPT_PENDING: k = kCountPreemptPending; break;
        case STATE_PREEMPTED: k = kCountPreempted; break;
        case STATE_RESUME_PENDING: k = kCountResumePending; break;
        default: break;
      }
      if (k >= 0) c[k]++;
      int s = st->state();
      int hold = dynamic_cast<JobStep*>(st) ? dynamic_cast<JobStep*>(st)->stepVars().hold() : 0;
      if ((s == 0 || s == 1 || s == 2 || s == 3 || s == 6 || s == 15) && (hold == 1 || hold == 2)) c[kCountHeld]++;
    }
    globalScheddTreeLock.v();
    return c;
  }
  std::vector<int> counters() {
    std::vector<int> c;
    for (int i = 0; i < kStepCounterCount; i++) c.push_back(stepCount(static_cast<StepCounter>(i)));
    return c;
  }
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

  struct Mail {
    std::string id;
    int mail;
    int state;
  };
  std::mutex mu;
  std::vector<Order> orders;
  std::vector<Order> sent;  // to listeners and queue daemons
  std::vector<Report> reports;
  std::vector<Mail> mails;
  std::vector<std::string> ended;
};

inline VdMachine* machine(const char* name) { return dynamic_cast<VdMachine*>(Machine::get_machine(name)); }

class StepTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    vd_test::ConfigDir::SetUp();
    spool_ = dir_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0755), 0);
    std::string hosts = write("hosts",
                              "127.31.3.1 node1\n127.31.3.2 m1\n127.31.3.3 m2\n127.31.3.4 m3\n");
    std::string cfg = write("Vandl_config", "HOSTS_FILE = " + hosts + "\nHOSTNAME = node1\nSPOOL = " + spool_ +
                                                "\n" + extraConfig());
    ASSERT_EQ(config(cfg.c_str(), 0), 0);
    daemon_ = new StepDaemon();
    daemon_->setSpool(spool_);
    VdError* e = daemon_->createJobQueue();
    ASSERT_EQ(e, nullptr);
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->releaseOrders();
      daemon_->emptyTrees();
    }
    delete daemon_;
    daemon_ = nullptr;
    Machine::clearMachines();
    Machine::_allocFcn = Machine::allocateVdMachine;
    vd_test::ConfigDir::TearDown();
  }
  virtual std::string extraConfig() { return ""; }

  // Job `number` of one step in `state` (restart bit set unless told)
  // with `machines`, each with a Status in `status`; stored in the job
  // queue file and entered in the trees. Its ScheddStep, with no
  // reference kept.
  ScheddStep* addStep(int number, int state, std::vector<const char*> machines = {}, int status = Status::IDLE,
                      int mode = MODE_SERIAL, bool restart = true, int apiFlag = 0) {
    LmJob* j = new LmJob();
    j->setNumber(number);
    j->setScheddHost("node1");
    j->setQueueKey(number);
    j->setApi(apiFlag, 0);
    JobStep* s = new JobStep();
    s->setId(string("node1.") + string(number) + ".0");
    s->setState(state);
    s->setMode(mode);
    s->stepVars().setFlags(restart ? VARS_RESTART : 0);
    for (const char* m : machines) {
      Status* st = new Status();
      st->state(status);
      s->machineList().addMachine(machine(m), st);
    }
    j->stepList().addStep(s);
    s->setJob(j);
    daemon_->queueDoor().withJobQueue("test", [&](JobQueue& q) { return q.store(*j, 1); });
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    ScheddStep* ss = daemon_->findStep(s->id(), "test");
    if (ss) {
      // Orders and reports of a step already dispatched name this time.
      if (state != STATE_IDLE) ss->step()->setDispatchTime(1000);
      ss->createMachineList();
      ss->rel_stepRef("test");
    }
    return ss;
  }

  // Feeds the central manager's JobStart for `s`: the step as it stands,
  // with `machines` (statuses Idle) and dispatch time `when`, decoded by
  // jobStartCommand from a memory stream. The order names `sentId` (the
  // step's own by default) and the record `recordId` (the order's).
  void jobStart(ScheddStep* s, std::vector<const char*> machines, int when, const std::string& sentId = "",
                const std::string& recordId = "") {
    JobStep copy;
    Step* st = s->step();
    string sid = sentId.empty() ? st->id() : string(sentId.c_str());
    copy.setId(recordId.empty() ? sid : string(recordId.c_str()));
    copy.setState(STATE_IDLE);
    copy.setMode(st->mode());
    copy.setFlags(st->flags());
    if (JobStep* js = dynamic_cast<JobStep*>(st)) copy.stepVars().setFlags(js->stepVars().flags());
    copy.setDispatchCount(st->dispatchCount());
    copy.setDispatchTime(when);
    for (const char* m : machines) copy.machineList().addMachine(machine(m), new Status());
    vd_test::Encoder enc(0x32000003);
    enc.s.route(sid);
    Element* e = &copy;
    enc.s.route(e);
    vd_test::Bytes b = enc.bytes();
    vd_test::Decoder d(b);
    daemon_->jobStartCommand(d.s);
  }

  // Machine `m`'s report `code` for `s`, as the JobStatus transaction
  // applies it.
  void report(ScheddStep* s, const char* m, int code, int exitStatus = 0) {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    Status* st = s->step()->machineList().statusOf(m);
    ASSERT_NE(st, nullptr) << m;
    st->state(code);
    st->exitStatus(exitStatus);
    daemon_->jobStatusCommand(machine(m), s);
  }

  // The same, as the JobStatus transaction refuses it, for a machine no
  // longer the step's: false then, and nothing applied.
  bool reportIfListed(ScheddStep* s, const char* m, int code) {
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    Status* st = s->step()->machineList().statusOf(m);
    if (!st || st->isTerminated()) return false;
    st->state(code);
    daemon_->jobStatusCommand(machine(m), s);
    return true;
  }

  int statusOf(ScheddStep* s, const char* m) {
    Status* st = s->step()->machineList().statusOf(m);
    return st ? st->state() : -1;
  }

  // Waits (bounded) until `done` holds.
  bool waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; i++) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::string spool_;
  StepDaemon* daemon_ = nullptr;
};

}  // namespace step_test

#endif
