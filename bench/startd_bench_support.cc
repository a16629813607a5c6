/*
 * Hands jobs to node2 one connection at a time and paces the hand-overs by the reports that come
 * back. startdCluster runs first, since it makes the bench node1 and installs peer authentication.
 * A job from dispatchedJob then goes to sendJobStart, which consumes it. keepSlotsBusy reaches
 * such a sender through `start`, while the handlers set by answerStepReports raise the shared
 * atomic `ended` that lets its loop go on.
 */
#include "bench/startd_bench_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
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

namespace vd_bench {

std::unique_ptr<vd_test::TestCluster> startdCluster(const char* who) {
  if (!vd_test::ensureTestUsers().empty()) {
    fprintf(stderr, "%s: needs root and the test users\n", who);
    return nullptr;
  }
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.debug = "D_ALWAYS";
  o.config_extra = "STARTER = " VD_TEST_BIN_DIR "/Vandl_starter\nMAX_STARTERS = 8\n";
  auto cluster = std::make_unique<vd_test::TestCluster>(o);
  if (!cluster->ok()) {
    fprintf(stderr, "%s: %s\n", who, cluster->why().c_str());
    return nullptr;
  }
  // Sticky and open to everyone: a step's user can create entries here but not remove those of
  // another user.
  chmod(cluster->executeDir(2).c_str(), 01777);
  if (!cluster->useAs(1).empty()) return nullptr;
  vd::installPeerAuthentication();
  return cluster;
}

Job* dispatchedJob(int number, JobStep** step) {
  const vd_test::TestUser& owner = vd_test::testUser(0);
  Job* job = new Job();
  job->setNumber(number);
  job->setScheddHost("node1");
  Credential* cred = new Credential();
  cred->setIdentity(owner.name.c_str(), owner.uid, owner.name.c_str(), owner.gid);
  job->setCredential(cred);
  JobStep* s = new JobStep();
  s->setId(("node1." + std::to_string(number) + ".0").c_str());
  // Follows the number, so job 7 gets 1700000007 and no two numbers share a dispatch time.
  s->setDispatchTime(1700000000 + number);
  s->machineList().addMachine(dynamic_cast<VdMachine*>(Machine::get_machine("node2")), new Status());
  job->stepList().addStep(s);
  *step = s;
  return job;
}

int sendJobStart(Job* job) {
  string why;
  // Stays -99 when connecting, opening the transaction or sending the job fails, as receiveAck is
  // then not reached.
  int answer = -99;
  auto c = vd::OutboundConnection::open("node2", 9611, 10, &why);
  if (c && c->beginTransaction(vd::kCmdJobStart, 0x24000003)) {
    Element* e = job;
    if (c->stream().route(e) && c->stream().endofrecord(1)) vd::receiveAck(c->stream(), answer);
  }
  // Runs on the failure paths too, so the caller must not touch the job or its step after the
  // call.
  vd::freeElement(job);
  return answer;
}

void answerStepReports(vd_test::ScriptedPeer& schedd, std::atomic<int>& ended) {
  schedd.on(vd::kCmdJobStatus, [](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(1);
  });
  schedd.on(vd::kCmdAcctUpdate, [&ended](vd_test::ScriptedRequest& r) {
    r.stream.skiprecord();
    r.answerInt(1);
    // Counted after the answer, so a step in `ended` has already been replied to.
    ++ended;
  });
}

double keepSlotsBusy(int steps, int slots, const std::atomic<int>& ended, const std::function<int(int)>& start) {
  auto begin = std::chrono::steady_clock::now();
  int sent = 0;
  auto deadline = begin + std::chrono::seconds(600);
  // With 8 slots, sent 8 and ended 0 give 8 < 8, so the loop sleeps; once ended is 1, 7 < 8 holds
  // and step 9 is started. The deadline is tested between calls, so a start under way can run past
  // it.
  while (ended < steps && std::chrono::steady_clock::now() < deadline) {
    // A refused start (all slots full) is tried again.
    if (sent < steps && sent - ended < slots) {
      // `sent` moves on an answer of 1 alone: a refusal or -99 offers the same number again,
      // without a pause.
      if (start(sent + 1) == 1) ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace vd_bench
