// The machine daemon's share of a job's road: 8 slots of trivial steps from
// the JobStart to the answered AcctUpdate, with the real starter (which
// ends each step at once) and a scripted queue daemon. Prints steps per
// second; measured, never asserted.
//
//   startd_bench [steps [slots]]   (default 200 and 8; run as root, as the tests do)
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/support/scripted_peer.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

int kSlots = 8;

int startStep(int number, const vd_test::TestUser& owner) {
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
    fprintf(stderr, "startd_bench: needs root and the test users\n");
    return 1;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.debug = "D_ALWAYS";
  o.config_extra = "STARTER = " VD_TEST_BIN_DIR "/Vandl_starter\nMAX_STARTERS = 8\n";
  vd_test::TestCluster cluster(o);
  if (!cluster.ok()) {
    fprintf(stderr, "startd_bench: %s\n", cluster.why().c_str());
    return 1;
  }
  chmod(cluster.executeDir(2).c_str(), 01777);
  if (!cluster.useAs(1).empty()) return 1;
  vd::installPeerAuthentication();
  std::atomic<int> ended{0};
  vd_test::ScriptedPeer schedd(cluster.address(1));
  schedd.on(vd::kCmdJobStatus, [](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(1);
  });
  schedd.on(vd::kCmdAcctUpdate, [&](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(1);
    ++ended;
  });
  if (!schedd.start(9606).empty()) return 1;
  vd_test::ClusterProgram* startd = cluster.startDaemon(2, VD_TEST_BIN_DIR "/Vandl_startd");
  if (!startd || !cluster.waitForLog(2, "STARTD", "serving on port").empty()) return 1;

  const vd_test::TestUser& owner = vd_test::testUser(0);
  auto begin = std::chrono::steady_clock::now();
  int sent = 0;
  auto deadline = begin + std::chrono::seconds(600);
  while (ended < steps && std::chrono::steady_clock::now() < deadline) {
    // Keep every slot busy: a refused start (all slots full) is tried again.
    if (sent < steps && sent - ended < kSlots) {
      if (startStep(sent + 1, owner) == 1) ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  printf("startd_bench: %d steps on %d slots in %.2f s: %.1f steps/s\n", ended.load(), kSlots, seconds,
         ended / seconds);
  startd->stop();
  schedd.stop();
  return ended == steps ? 0 : 1;
}
