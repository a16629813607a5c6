// The starter's commands on its machine daemon socket: what each answers
// before a job manager exists, the hand-over by JobStepCmd (128), bad
// input, and who may connect at all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "starter/inbound.h"
#include "starter/tests/starter_fixture.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_users.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd_test {
namespace {

// The header word for the JobStepCmd transactions below: machine daemon as writer, starter as
// destination, command 128.
constexpr int kJobStepWord = vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 128);

// An idle starter whose machine daemon takes 129 and 63.
class StarterInboundTest : public StarterCluster {
 protected:
  void SetUp() override {
    StarterCluster::SetUp();
    // The pid is read and then dropped. What counts is that the peer has served a 129, which SetUp
    // and the restart in JobStepCmdWithoutAStepOrAnIdEnds wait for.
    peer_.on(129, [](ScriptedRequest& r) {
      int pid = 0;
      r.readInt(pid);
    });
    // Keeps the state that the reported step holds for node1, for the test body to compare after
    // the starter's exit. It is stored before the answer goes out, so a starter that waits for the
    // answer cannot exit ahead of it.
    peer_.on(63, [this](ScriptedRequest& r) {
      std::string id;
      if (!r.readString(id)) return;
      r.stream.setRouteWord(vd::routeWord(vd::kWriterStarter, vd::kDestMachineDaemon, 63));
      Element* e = nullptr;
      if (!Element::route_decode(r.stream, e)) return;
      // The cast gives null when nothing was decoded or the element is no Step. That case, like a
      // step without a status for node1, leaves -1 in last_state_.
      Step* step = dynamic_cast<Step*>(e);
      Status* s = step ? step->machineList().statusOf("node1") : nullptr;
      last_state_ = s ? s->state() : -1;
      // The status was reached through the decoded step, so its state had to be copied out before
      // this.
      vd::freeElement(e);
      r.stream.skiprecord();
      r.answerInt(1);
    });
    // The handlers are in place before the peer listens, and the peer listens before the starter
    // is launched, so the starter's first 129 finds someone to take it.
    ASSERT_EQ(peer_.startUnix(startdPath()), "");
    pid_ = start({program_, "-p", "122"});
    ASSERT_TRUE(peer_.waitServed(129, 1)) << logOf(pid_);
    // The tests connect at once, so the socket has to exist before the first one runs.
    ASSERT_TRUE(waitSocket(pid_));
  }
  void TearDown() override {
    // The check for a positive pid matters: kill with -1 addresses every process the caller may
    // signal. Tests whose starter has already ended set pid_ to -1 to skip this. Signal 0 only
    // asks whether the process exists.
    if (pid_ > 0 && kill(pid_, 0) == 0) {
      kill(pid_, SIGTERM);
      waitExit(pid_);
    }
    // The peer stops after the starter, which can therefore still reach its machine daemon while
    // it shuts down.
    peer_.stop();
    StarterCluster::TearDown();
  }

  // Sends `job` in a JobStepCmd; the starter's answer int, -1 when none.
  int sendJobStep(Job* job) {
    std::string why;
    auto c = connectStarter(pid_, &why);
    if (!c) {
      ADD_FAILURE() << why;
      return -1;
    }
    if (!c->beginTransaction(128, kJobStepWord)) return -1;
    // The job stays the caller's, who deletes it after the call.
    Element* e = job;
    if (!c->stream().route(e) || !c->stream().endofrecord(1)) return -1;
    int answer = -1;
    if (!vd::receiveAck(c->stream(), answer)) return -1;
    return answer;
  }

  // Sends Ping; true when the answer was 1.
  bool ping() {
    std::string why;
    auto c = connectStarter(pid_, &why);
    // Ping has no body, so the record ends right after the header. A failed connection, a missing
    // answer and an answer other than 1 all give false, which lets other tests use this as a check
    // that the starter still serves.
    if (!c || !c->beginTransaction(75, 0) || !c->stream().endofrecord(1)) return false;
    int answer = -1;
    return vd::receiveAck(c->stream(), answer) && answer == 1;
  }

  ScriptedPeer peer_;
  pid_t pid_ = -1;
  std::atomic<int> last_state_{-1};
};

TEST_F(StarterInboundTest, PingAnswersOne) { EXPECT_TRUE(ping()) << logOf(pid_); }

TEST_F(StarterInboundTest, AnUnknownCodeClosesTheConnection) {
  std::string why;
  auto c = connectStarter(pid_, &why);
  ASSERT_TRUE(c) << why;
  ASSERT_TRUE(c->beginTransaction(100, 0));
  ASSERT_TRUE(c->stream().endofrecord(1));
  int answer = -1;
  EXPECT_FALSE(vd::receiveAck(c->stream(), answer));
  // Uses a second connection: the unknown code may end its own conversation but not the starter.
  EXPECT_TRUE(ping()) << "the starter serves on";
}

TEST_F(StarterInboundTest, QueryJobBeforeAFullJobGivesTheEndingIntegerOnly) {
  std::string why;
  auto c = connectStarter(pid_, &why);
  ASSERT_TRUE(c) << why;
  ASSERT_TRUE(c->beginTransaction(31, 0));
  QueryParms parms;
  Element* e = &parms;
  ASSERT_TRUE(c->stream().route(e));
  ASSERT_TRUE(c->stream().endofrecord(1));
  // The stream was encoding the request and has to be turned round before the list can be read
  // from it.
  c->stream().decode();
  Element* got = nullptr;
  // EXPECT, not ASSERT, so that the cleanup below still runs if an element does arrive.
  EXPECT_EQ(vd::receiveListElement(c->stream(), got), 0) << "the list ends at once";
  vd::freeElement(got);
}

TEST_F(StarterInboundTest, HandlersBeforeAJobManagerLogAndDoNothing) {
  struct Case {
    int code;
    const char* line;
  } const kCases[] = {
      {64, "INITIATE EXECUTABLE ignored: no job manager."},
      {89, "COMPLETE JOB ignored: no job manager."},
      {95, "PREEMPT JOB ignored: no job manager."},
      {96, "UNPREEMPT JOB ignored: no job manager."},
  };
  // Each command gets a connection of its own and no body. The log line is the sign that its
  // handler ran, and the ping at the end shows that none of the four ended the starter.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.code);
    std::string why;
    auto c = connectStarter(pid_, &why);
    ASSERT_TRUE(c) << why;
    ASSERT_TRUE(c->beginTransaction(k.code, 0));
    ASSERT_TRUE(c->stream().endofrecord(1));
    EXPECT_TRUE(waitLog(pid_, k.line)) << logOf(pid_);
  }
  EXPECT_TRUE(ping());
}

TEST_F(StarterInboundTest, JobLimitIsReadWithoutAnAnswer) {
  std::string why;
  auto c = connectStarter(pid_, &why);
  ASSERT_TRUE(c) << why;
  ASSERT_TRUE(c->beginTransaction(78, 0));
  // The notice type travels as a bare int ahead of the limit element, the same order as jobLimit
  // in the job chain fixture uses.
  int type = 1;
  ASSERT_TRUE(xdr_int(c->stream().xdrs(), &type));
  VdLimit limit;
  limit.setKind(11);
  limit.setValues(10, 20);
  Element* e = &limit;
  ASSERT_TRUE(c->stream().route(e));
  ASSERT_TRUE(c->stream().endofrecord(1));
  EXPECT_TRUE(waitLog(pid_, "Received JOB LIMIT command.")) << logOf(pid_);
  EXPECT_TRUE(waitLog(pid_, "JOB LIMIT ignored: no job manager.")) << logOf(pid_);
}

TEST_F(StarterInboundTest, PidUpdatesBeyondTheTaskInstancesAreRefused) {
  struct Case {
    int count;
  } const kCases[] = {{-1}, {1}};
  // An idle starter has no task instances, so even a count of 1 is one too many, and -1 is no
  // count at all. Both cases share one starter log; the count in the awaited text keeps the second
  // case from matching the first one's line.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.count);
    std::string why;
    auto c = connectStarter(pid_, &why);
    ASSERT_TRUE(c) << why;
    ASSERT_TRUE(c->beginTransaction(122, 0));
    int count = k.count;
    ASSERT_TRUE(xdr_int(c->stream().xdrs(), &count));
    ASSERT_TRUE(c->stream().endofrecord(1));
    int answer = -1;
    EXPECT_FALSE(vd::receiveAck(c->stream(), answer)) << "no acknowledgement";
    EXPECT_TRUE(waitLog(pid_, "Task instance pid count " + std::to_string(k.count) + " refused")) << logOf(pid_);
  }
  EXPECT_TRUE(ping());
}

TEST_F(StarterInboundTest, BadInputIsLoggedAndNothingIsTaken) {
  // A JobStepCmd cut short inside its job.
  {
    std::string why;
    auto c = connectStarter(pid_, &why);
    ASSERT_TRUE(c) << why;
    ASSERT_TRUE(c->beginTransaction(128, kJobStepWord));
    int type = 22;  // a Job's type code, then nothing
    ASSERT_TRUE(xdr_int(c->stream().xdrs(), &type));
    ASSERT_TRUE(c->stream().endofrecord(1));
    EXPECT_TRUE(waitLog(pid_, "Could not receive job step from Startd.")) << logOf(pid_);
  }
  // Half a transaction header, then the connection goes.
  {
    std::string why;
    auto c = connectStarter(pid_, &why);
    ASSERT_TRUE(c) << why;
    // Written without beginTransaction, so that only a single int of the header goes out. The
    // connection object is destroyed at the end of the block.
    c->stream().encode();
    int word = 128;
    ASSERT_TRUE(xdr_int(c->stream().xdrs(), &word));
    c->stream().endofrecord(1);
  }
  // A StarterFailure for a pid that is no child of this starter.
  {
    std::string why;
    auto c = connectStarter(pid_, &why);
    ASSERT_TRUE(c) << why;
    ASSERT_TRUE(c->beginTransaction(87, 0));
    int pid = 4242;
    string text("cannot exec");
    ASSERT_TRUE(xdr_int(c->stream().xdrs(), &pid));
    ASSERT_TRUE(c->stream().route(text));
    ASSERT_TRUE(c->stream().endofrecord(1));
    int answer = -1;
    // Only the arrival of an acknowledgement is checked, not its value: the sender is answered
    // even though the pid is refused.
    EXPECT_TRUE(vd::receiveAck(c->stream(), answer));
    EXPECT_TRUE(waitLog(pid_, "Startup failure of pid 4242 is not for a child of this starter")) << logOf(pid_);
  }
  EXPECT_TRUE(ping()) << "still idle, still serving";
  EXPECT_EQ(kill(pid_, 0), 0);
}

TEST_F(StarterInboundTest, JobStepCmdHandsTheStepOver) {
  Job* job = makeJob(2);
  EXPECT_EQ(sendJobStep(job), 1);
  delete job;
  // Waiting for the exit first means that the report through 63 has been handled by the time
  // last_state_ is read.
  EXPECT_EQ(waitExit(pid_), 0) << logOf(pid_);
  EXPECT_EQ(last_state_.load(), Status::REJECTED);
  // This starter is gone, and its pid could be given to another process, so TearDown must not
  // signal it.
  pid_ = -1;
}

TEST_F(StarterInboundTest, JobStepCmdWithoutAStepOrAnIdEnds) {
  struct Case {
    bool withStep;
    int code;
    const char* line;
  } const kCases[] = {
      {false, 7, "The job is not valid. Exiting"},
      {true, 6, "Step id of received Job is not valid. Exiting"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.line);
    // The first case uses the starter from SetUp, which ends with it; the next needs a new one.
    // The served count runs on: with one 129 counted so far, the wait is for 2, since waiting for
    // 1 would pass at once.
    if (pid_ < 0) {
      int before = peer_.served(129);
      pid_ = start({program_, "-p", "122"});
      ASSERT_TRUE(peer_.waitServed(129, before + 1));
      ASSERT_TRUE(waitSocket(pid_));
    }
    Job* job = k.withStep ? makeJob(0, 1, "") : new Job();
    // The job without a step still gets a host and a number, so that the missing step is what the
    // starter objects to.
    if (!k.withStep) {
      job->setScheddHost(string("node1"));
      job->setNumber(45);
    }
    // The answer is not checked; the exit code and the log line decide the case.
    sendJobStep(job);
    delete job;
    EXPECT_EQ(waitExit(pid_), k.code);
    EXPECT_NE(logOf(pid_).find(k.line), std::string::npos) << logOf(pid_);
    pid_ = -1;
  }
}

TEST_F(StarterInboundTest, ACheckpointRequestGetsOneIntAndOtherEventsNone) {
  struct Case {
    int event;
    bool answered;
  } const kCases[] = {{0, true}, {1, false}, {3, false}, {4, false}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.event);
    std::string why;
    auto c = connectStarter(pid_, &why);
    ASSERT_TRUE(c) << why;
    // Bounds the wait for an answer, which three of the four cases expect not to come.
    c->setTimeout(2);
    ASSERT_TRUE(c->beginTransaction(93, vd::routeWord(vd::kWriterStarter, vd::kDestStarter, 93)));
    CkptUpdateData record;
    record.setEvent(k.event);
    record.stepId() = "node1.45.0";
    Element* e = &record;
    ASSERT_TRUE(c->stream().route(e));
    ASSERT_TRUE(c->stream().endofrecord(1));
    int answer = -1;
    // Whether an int arrived is kept apart from its value: event 0 must be answered, and with 0,
    // while the others must get nothing.
    bool got = vd::receiveAck(c->stream(), answer);
    EXPECT_EQ(got, k.answered);
    if (k.answered) {
      EXPECT_EQ(answer, 0) << "no job manager: not accepted";
    }
  }
  EXPECT_TRUE(ping());
}

// Adds nothing to the fixture; it gives the access test a suite name of its own.
class StarterSocketRights : public StarterInboundTest {};

TEST_F(StarterSocketRights, AnOrdinaryUserCannotReachTheMachineDaemonSocket) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  const TestUser& u = testUser(0);
  std::string path = starterSocket(pid_);
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, because after setuid to an ordinary user the process may no longer
    // change it. Exit code 3 means the identity could not be changed, 1 that the connection was
    // made, 0 that it was refused; only 0 passes.
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(3);
    string why;
    auto c = vd::OutboundConnection::openUnix(path.c_str(), 5, &why);
    _exit(c ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "vdtest1 reached the machine daemon socket";
  // The test's own user still gets an answer on the same socket, so the refusal above was not due
  // to a dead starter.
  EXPECT_TRUE(ping());
}

// The rule itself, row by row.
TEST(StarterRules, WhoMaySendWhatOnWhichSocket) {
  using vd::StarterSocket;
  // The ids only have to differ from each other and from 0, which stands for root in the rows.
  const uid_t owner = 5001, other = 5002, vandrel = 4000;
  struct Case {
    StarterSocket socket;
    int code;
    uid_t uid;
    bool assigned;
    bool admitted;
  } const kCases[] = {
      {StarterSocket::kStartd, 128, 0, false, true},
      {StarterSocket::kStartd, 128, vandrel, false, true},
      {StarterSocket::kStartd, 128, 0, true, false},  // a second JobStepCmd
      {StarterSocket::kStartd, 89, vandrel, true, true},
      {StarterSocket::kStartd, 75, owner, true, false},
      {StarterSocket::kChild, 75, owner, true, true},
      {StarterSocket::kChild, 31, owner, true, true},
      {StarterSocket::kChild, 87, owner, true, true},
      {StarterSocket::kChild, 93, owner, true, true},
      {StarterSocket::kChild, 122, owner, true, true},
      {StarterSocket::kChild, 151, 0, true, true},
      {StarterSocket::kChild, 128, owner, true, false},
      {StarterSocket::kChild, 78, owner, true, false},
      {StarterSocket::kChild, 89, owner, true, false},
      {StarterSocket::kChild, 75, other, true, false},
      {StarterSocket::kChild, 75, vandrel, true, false},
      {StarterSocket::kOther, 75, 0, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.code) + " from " + std::to_string(c.uid));
    // Calls the rule directly, without a starter or a socket. For example, 75 from uid 5001 is
    // admitted on kChild, where that uid is the owner, but refused on kStartd; 128 from uid 0 is
    // admitted on kStartd only while no step is assigned.
    EXPECT_EQ(vd::starterAdmits(c.socket, c.code, c.uid, owner, vandrel, c.assigned), c.admitted);
  }
}

}  // namespace
}  // namespace vd_test
