// In-process queue daemons for the tests: a configuration of two machines
// on loopback (vd_test::ConfigDir), a daemon object whose later-family
// members record their calls, and jobs with steps in chosen states.
#ifndef SCHEDD_TESTS_SCHEDD_TEST_SUPPORT_H
#define SCHEDD_TESTS_SCHEDD_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/tests/config/config_test_support.h"

namespace schedd_test {

// A daemon whose verification, report and job-end calls are counted.
class TestDaemon : public LmDaemon {
 public:
  TestDaemon() : LmDaemon(1) {}
  void verifyJobStatus(ScheddStep* s) override {
    std::lock_guard<std::mutex> g(mu);
    verified.push_back(s->id().c_str());
    verifiedStates.push_back(s->step()->state());
  }
  int startStepsTerminatedThread(ScheddJob* j) override {
    std::lock_guard<std::mutex> g(mu);
    ended.push_back(j->job()->id().c_str());
    return 0;
  }
  void setSpool(const std::string& dir) { spool_ = dir.c_str(); }
  // Takes every step off its machines and deletes every job, as the end
  // of each job would.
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
  // The ids of the job tree in tree order.
  std::vector<std::string> jobIds() {
    std::vector<std::string> out;
    globalScheddTreeLock.pr();
    BT_Path::Path path(0, 5);
    for (void* e = job_path_.locate_first(path); e; e = job_path_.locate_next(path)) {
      out.push_back(static_cast<ScheddJob*>(e)->job()->id().c_str());
    }
    globalScheddTreeLock.v();
    return out;
  }
  int counter(StepCounter c) { return stepCount(c); }
  std::mutex mu;
  std::vector<std::string> verified;
  std::vector<int> verifiedStates;
  std::vector<std::string> ended;
};

// Machine `name` of the configuration with a Status in `state`.
inline VdMachine* machine(const char* name) { return dynamic_cast<VdMachine*>(Machine::get_machine(name)); }

// Job `number` of host "node1" with one step per entry of `states`; each
// step gets hold type `hold` and, when `machines` is not empty, those
// machines with statuses in `machineState`.
inline LmJob* makeJob(int number, std::vector<int> states, int hold = 0, std::vector<const char*> machines = {},
                      int machineState = Status::RUNNING) {
  LmJob* j = new LmJob();
  j->setNumber(number);
  j->setScheddHost("node1");
  j->setQueueKey(number);
  for (size_t i = 0; i < states.size(); i++) {
    JobStep* s = new JobStep();
    s->setId(string("node1.") + string(number) + "." + string(static_cast<int>(i)));
    s->setNumber(static_cast<int>(i));
    s->setState(states[i]);
    s->stepVars().setHold(hold);
    for (const char* m : machines) {
      Status* st = new Status();
      st->state(machineState);
      s->machineList().addMachine(machine(m), st);
    }
    j->stepList().addStep(s);
    s->setJob(j);
  }
  return j;
}

// A configuration directory read as the process's configuration, with a
// spool directory, and a daemon object on it.
class DaemonTest : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    vd_test::ConfigDir::SetUp();
    spool_ = dir_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0755), 0);
    std::string cfg = configFor("", "SPOOL = " + spool_ + "\n" + extraConfig());
    ASSERT_EQ(config(cfg.c_str(), 0), 0);
    daemon_ = new TestDaemon();
    daemon_->setSpool(spool_);
  }
  void TearDown() override {
    if (daemon_) daemon_->emptyTrees();
    delete daemon_;
    daemon_ = nullptr;
    Machine::clearMachines();
    Machine::_allocFcn = Machine::allocateVdMachine;
    vd_test::ConfigDir::TearDown();
  }
  virtual std::string extraConfig() { return ""; }

  std::string spool_;
  TestDaemon* daemon_ = nullptr;
};

}  // namespace schedd_test

#endif
