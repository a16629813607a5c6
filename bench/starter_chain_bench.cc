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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_instance.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/queue/outbound_connection.h"
#include "vdapi/transfer/net_file.h"

namespace {

int kSlots = 8;

int startStep(int number, const vd_test::TestUser& owner, const std::string& iwd) {
  Job* job = new Job();
  job->setNumber(number);
  job->setScheddHost("node1");
  Credential* cred = new Credential();
  cred->setIdentity(owner.name.c_str(), owner.uid, owner.name.c_str(), owner.gid);
  job->setCredential(cred);
  JobStep* s = new JobStep();
  s->setId(("node1." + std::to_string(number) + ".0").c_str());
  s->setDispatchTime(1700000000 + number);
  s->machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine("node2")), new Status());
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
  job->stepList().addStep(s);
  string why;
  int answer = -99;
  auto c = vd::OutboundConnection::open("node2", 9611, 10, &why);
  if (c && c->beginTransaction(vd::kCmdJobStart, 0x24000003)) {
    Element* e = job;
    if (c->stream().route(e) && c->stream().endofrecord(1)) vd::receiveAck(c->stream(), answer);
  }
  vd::freeElement(job);
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  int steps = argc > 1 ? atoi(argv[1]) : 200;
  if (argc > 2) kSlots = atoi(argv[2]);
  if (!vd_test::ensureTestUsers().empty()) {
    fprintf(stderr, "starter_chain_bench: needs root and the test users\n");
    return 1;
  }
  vd_test::TempDir files;
  const vd_test::TestUser& owner = vd_test::testUser(0);
  std::string iwd = files.file("iwd");
  mkdir(iwd.c_str(), 0755);
  if (chown(iwd.c_str(), owner.uid, owner.gid) != 0) return 1;
  std::string prog = files.file("prog");
  std::ofstream(prog) << "#!/bin/sh\nexit 0\n";
  chmod(prog.c_str(), 0755);

  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.debug = "D_ALWAYS";
  o.config_extra = "STARTER = " VD_TEST_BIN_DIR "/Vandl_starter\nMAX_STARTERS = 8\n";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok()) {
    fprintf(stderr, "starter_chain_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  chmod(cluster.executeDir(2).c_str(), 01777);
  if (!cluster.useAs(1).empty()) return 1;
  vd::installPeerAuthentication();
  std::atomic<int> ended{0};
  std::atomic<int> completed{0};
  vd_test::ScriptedPeer schedd(cluster.address(1));
  schedd.on(vd::kCmdJobStatus, [&](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(1);
  });
  schedd.on(vd::kCmdAcctUpdate, [&](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(1);
    ++ended;
  });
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

  auto begin = std::chrono::steady_clock::now();
  int sent = 0;
  auto deadline = begin + std::chrono::seconds(600);
  while (ended < steps && std::chrono::steady_clock::now() < deadline) {
    // Keep every slot busy: a refused start (all slots full) is tried again.
    if (sent < steps && sent - ended < kSlots) {
      if (startStep(sent + 1, owner, iwd) == 1) ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  printf("starter_chain_bench: %d steps (%d executables sent) on %d slots in %.2f s: %.1f steps/s\n",
         ended.load(), completed.load(), kSlots, seconds, ended / seconds);
  startd->stop();
  schedd.stop();
  files59.stop();
  return ended == steps ? 0 : 1;
}
