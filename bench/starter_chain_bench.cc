// A job's whole road on one machine: 8 slots of trivial serial steps,
// each through the real machine daemon, the real starter and its job
// manager chain (vdcheckpriv, the staged executable fetched from the
// scripted queue daemon, the user's program as vdtest1, no prologs), from
// the JobStart to the answered AcctUpdate. Prints steps per second;
// measured, never asserted.
//
//   starter_chain_bench [steps [slots]]   (default 200 and 8; run as root)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bench/startd_bench_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/transfer/net_file.h"

namespace {

// A trivial serial step of one task on node2 running the staged program.
Job* chainJob(int number, const std::string& iwd) {
  JobStep* s = nullptr;
  Job* job = vd_bench::dispatchedJob(number, &s);
  StepVars& v = s->stepVars();
  v.initialDir() = iwd.c_str();
  v.inputFile() = "/dev/null";
  v.outputFile() = "/dev/null";
  v.errorFile() = "/dev/null";
  v.setCheckpoint(2);
  v.setNotification(3);
  Node* n = new Node();
  Task* t = new Task();
  t->parallelType(Task::MASTER);
  t->taskVars().executable(string("/bench/prog"));
  TaskInstance* ti = new TaskInstance();
  ti->taskId(0);
  ti->machine(string("node2"), nullptr);
  t->instances().append(ti);
  n->addTask(t);
  s->nodes().append(n);
  return job;
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? atoi(argv[1]) : 200;
  int slots = argc > 2 ? atoi(argv[2]) : 8;
  std::unique_ptr<vd_test::TestCluster> made = vd_bench::startdCluster("starter_chain_bench");
  if (!made) return 1;
  vd_test::TestCluster& cluster = *made;
  vd_test::TempDir files;
  const vd_test::TestUser& owner = vd_test::testUser(0);
  std::string iwd = files.file("iwd");
  mkdir(iwd.c_str(), 0755);
  if (chown(iwd.c_str(), owner.uid, owner.gid) != 0) return 1;
  std::string prog = files.file("prog");
  std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
  chmod(prog.c_str(), 0755);

  std::atomic<int> ended{0};
  std::atomic<int> completed{0};
  vd_test::ScriptedPeer schedd(cluster.address(1));
  vd_bench::answerStepReports(schedd, ended);
  if (!schedd.start(9606).empty()) return 1;
  vd_test::ScriptedPeer files59(cluster.address(1));
  files59.on(vd::kCmdSendExecutable, [&](vd_test::ScriptedRequest& r) {
    std::string id;
    r.readString(id);
    r.stream.skiprecord();
    r.answerInt(1);
    FileDesc* f = FileDesc::open(prog.c_str(), O_RDONLY);
    if (!f) return;
    r.stream.encode();
    NetFile nf(string(prog.c_str()), f, &r.stream);
    nf.send();
    delete f;
    ++completed;
  });
  if (!files59.start(9605).empty()) return 1;
  vd_test::ClusterProgram* startd = cluster.startDaemon(2, VD_TEST_BIN_DIR "/Vandl_startd");
  if (!startd || !cluster.waitForLog(2, "STARTD", "serving on port").empty()) return 1;

  vd_bench::ProcessCpu before = vd_bench::processCpu(startd->pid());
  double seconds = vd_bench::keepSlotsBusy(steps, slots, ended,
                                           [&](int number) { return vd_bench::sendJobStart(chainJob(number, iwd)); });
  vd_bench::ProcessCpu after = vd_bench::processCpu(startd->pid());
  printf("starter_chain_bench: %d steps (%d executables sent) on %d slots in %.2f s: %.1f steps/s\n",
         ended.load(), completed.load(), slots, seconds, ended / seconds);
  // Processor time per step: the machine daemon's own, and that of the
  // starters with everything they ran (reaped by the machine daemon).
  if (ended > 0) {
    double daemon = (after.self - before.self) * 1000 / ended;
    double starters = (after.children - before.children) * 1000 / ended;
    printf("starter_chain_bench: processor time per step: machine daemon %.1f ms, starters and their children %.1f ms, "
           "together %.1f ms\n",
           daemon, starters, daemon + starters);
  }
  startd->stop();
  schedd.stop();
  files59.stop();
  return ended == steps ? 0 : 1;
}
