// How a StarterStatus reaches the machine daemon: the Unix path first,
// TCP after a give-up there, the bytes encoded once, and the final status
// file that stands for a report that could not be delivered at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "starter/starter_status_tx.h"
#include "starter/tests/starter_fixture.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {
namespace {

constexpr int kStatusWord = vd::routeWord(vd::kWriterStarter, vd::kDestMachineDaemon, 63);

// The state of node1's Status in a step encoded under the StarterStatus word.
int stateIn(const char* bytes, unsigned length) {
  VdBufferStream in(bytes, length);
  in.setRouteWord(kStatusWord);
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return -1;
  Step* step = dynamic_cast<Step*>(e);
  Status* s = step ? step->machineList().statusOf("node1") : nullptr;
  int state = s ? s->state() : -1;
  vd::freeElement(e);
  return state;
}

class Delivery : public StarterCluster {
 protected:
  void SetUp() override {
    StarterCluster::SetUp();
    unix_.on(129, [](ScriptedRequest& r) {
      int pid = 0;
      r.readInt(pid);
    });
    ASSERT_EQ(unix_.startUnix(startdPath()), "");
  }
  void TearDown() override {
    unix_.stop();
    StarterCluster::TearDown();
  }
  // An idle starter, announced on the Unix path.
  pid_t startIdle() {
    int before = unix_.served(129);
    pid_t pid = start({program_, "-p", "122"});
    EXPECT_TRUE(unix_.waitServed(129, before + 1)) << logOf(pid);
    EXPECT_TRUE(waitSocket(pid));
    return pid;
  }
  // Hands a step of an unsupported type to the starter `pid` (JobStepCmd).
  void handOver(pid_t pid) {
    std::string why;
    auto c = connectStarter(pid, &why);
    ASSERT_TRUE(c) << why;
    Job* job = makeJob(2);
    ASSERT_TRUE(c->beginTransaction(128, vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 128)));
    Element* e = job;
    ASSERT_TRUE(c->stream().route(e));
    ASSERT_TRUE(c->stream().endofrecord(1));
    int answer = -1;
    EXPECT_TRUE(vd::receiveAck(c->stream(), answer));
    EXPECT_EQ(answer, 1);
    delete job;
  }
  ScriptedPeer unix_;
};

TEST_F(Delivery, AfterTheUnixPathGivesUpTheStatusGoesOverTcpOnce) {
  ASSERT_EQ(sharedMunge(), "");
  ScriptedPeer tcp("127.31.0.1");
  std::atomic<int> state{-1};
  tcp.on(63, [&](ScriptedRequest& r) {
    std::string id;
    if (!r.readString(id)) return;
    r.stream.setRouteWord(kStatusWord);
    Element* e = nullptr;
    if (!Element::route_decode(r.stream, e)) return;
    Step* step = dynamic_cast<Step*>(e);
    Status* s = step ? step->machineList().statusOf("node1") : nullptr;
    state = s ? s->state() : -1;
    vd::freeElement(e);
    r.stream.skiprecord();
    r.answerInt(1);
  });
  ASSERT_EQ(tcp.start(), "");
  writeConfig("STARTD_STREAM_PORT = " + std::to_string(tcp.port()) + "\n");
  pid_t pid = startIdle();
  // The machine daemon's socket goes away.
  unix_.stop();
  handOver(pid);
  EXPECT_EQ(waitExit(pid), 0) << logOf(pid);
  EXPECT_TRUE(tcp.waitServed(63, 1));
  EXPECT_EQ(tcp.served(63), 1) << logOf(pid);
  EXPECT_EQ(state.load(), Status::REJECTED);
  std::string log = logOf(pid);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_NE(log.find("Status outbound transaction failed, retry_count=" + std::to_string(i) + "."), std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("retry_count=5."), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to transmit status outbound transaction to path " + startdPath()), std::string::npos)
      << log;
  tcp.stop();
}

TEST_F(Delivery, AnUndeliverableFinalStatusStaysInItsFile) {
  // No machine daemon on either path (STARTD_STREAM_PORT 1 refuses).
  pid_t pid = startIdle();
  unix_.stop();
  handOver(pid);
  EXPECT_EQ(waitExit(pid), 0) << logOf(pid);
  EXPECT_NE(logOf(pid).find("Failed to transmit status outbound transaction to port 1"), std::string::npos)
      << logOf(pid);
  std::string bytes = TempDir::read(spool_ + "/starter_status/node1.45.0.final");
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(stateIn(bytes.data(), static_cast<unsigned>(bytes.size())), Status::REJECTED);
}

// In-process: the transaction's bytes are the step as it was when the
// transaction was made.
class StarterStatusBytes : public StarterCluster {};

TEST_F(StarterStatusBytes, ARetrySendsTheStepAsEncodedAtConstruction) {
  Job* job = makeJob(0);
  UiLink<JobStep>* c = nullptr;
  JobStep* step = job->firstStep(c);
  Status* s = step->machineList().statusOf("node1");
  ASSERT_NE(s, nullptr);
  s->state(Status::RUNNING);
  StarterStatusOutboundTransaction* tx = new StarterStatusOutboundTransaction(step, nullptr, s->stateName());
  tx->get_ref("test");
  ASSERT_TRUE(tx->encoded());
  s->state(Status::COMPLETE);  // the step moves on before a retry
  EXPECT_EQ(stateIn(tx->buffer().dptr, static_cast<unsigned>(tx->buffer().dsize)), Status::RUNNING);
  tx->rel_ref("test");
  delete job;
}

}  // namespace
}  // namespace vd_test
