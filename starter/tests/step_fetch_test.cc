// The -s hand-over: the starter asks its machine daemon for the step with
// SendJobStep (88), and reports the step's outcome with StarterStatus (63),
// recording the report in the step's final status file first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "starter/tests/starter_fixture.h"
#include "tests/support/scripted_peer.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/vd_stream.h"

namespace vd_test {
namespace {

// What the scripted machine daemon saw of one StarterStatus.
struct Report {
  std::string id;
  // Stays -1 when readReport finds no step or no node1 record, so a bad report differs from one
  // with a real state.
  int state = -1;
  std::string messages;
};

// This machine's Status in a decoded step, into `out`.
bool readReport(Step* step, Report& out) {
  // Callers pass the result of a dynamic_cast, so null also means an element that is not a step.
  if (!step) return false;
  Status* s = step->machineList().statusOf("node1");
  if (!s) return false;
  out.state = s->state();
  for (int i = 0; i < s->messages().size(); ++i) out.messages += s->messages()[i].c_str();
  return true;
}

// Runs the real starter against peer_, which plays the machine daemon on its Unix socket. A test
// sets job_ and answer88_ before start(); the handlers fill asked_ and reports_, which the test
// reads after waitExit().
class StepFetch : public StarterCluster {
 protected:
  void SetUp() override {
    StarterCluster::SetUp();
    peer_.on(88, [this](ScriptedRequest& r) {
      std::string id;
      if (!r.readString(id)) return;
      r.stream.skiprecord();
      asked_ = id;
      // The answer goes out before any step. A 0 ends the exchange here, even when job_ is set.
      r.answerInt(answer88_);
      if (answer88_ == 0 || !job_) return;
      r.stream.encode();
      r.stream.setRouteWord(vd::routeWord(vd::kWriterMachineDaemon, vd::kDestStarter, 88));
      Element* e = job_;
      if (!r.stream.route(e) || !r.stream.endofrecord(1)) return;
      r.stream.decode();
      // Read only to take the starter's reply off the stream; its value is not checked.
      int ack = 0;
      xdr_int(r.stream.xdrs(), &ack);
      r.stream.skiprecord();
    });
    peer_.on(63, [this](ScriptedRequest& r) {
      Report rep;
      if (!r.readString(rep.id)) return;
      // The word names the sender as writer, so this pair is the reverse of the one used to send
      // the step for 88.
      r.stream.setRouteWord(vd::routeWord(vd::kWriterStarter, vd::kDestMachineDaemon, 63));
      Element* e = nullptr;
      if (!Element::route_decode(r.stream, e)) return;
      // The result is ignored on purpose of counting: an unreadable step is still stored, with
      // state -1, and fails the test's state check.
      readReport(dynamic_cast<Step*>(e), rep);
      vd::freeElement(e);
      r.stream.skiprecord();
      {
        // Shared with reports(), which copies the list under the same lock.
        std::lock_guard<std::mutex> g(lock_);
        reports_.push_back(rep);
      }
      r.answerInt(1);
    });
    // Both handlers are in place before the socket opens, so no request can arrive without one.
    ASSERT_EQ(peer_.startUnix(startdPath()), "");
  }
  void TearDown() override {
    // The peer stops before job_ is deleted, because the handler for 88 encodes from job_.
    peer_.stop();
    delete job_;
    StarterCluster::TearDown();
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> g(lock_);
    return reports_;
  }

  ScriptedPeer peer_;
  Job* job_ = nullptr;
  int answer88_ = 1;
  std::string asked_;
  std::mutex lock_;
  std::vector<Report> reports_;
};

TEST_F(StepFetch, AStepNoManagerRunsIsReportedRejected) {
  // The 2 is the step type that comes back in the expected message, "Job step type 2 is not
  // supported".
  job_ = makeJob(2);
  pid_t pid = start({program_, "-p", "122", "-s", "node1.45.0"});
  EXPECT_EQ(waitExit(pid), 0) << logOf(pid);
  EXPECT_EQ(asked_, "node1.45.0");
  std::vector<Report> got = reports();
  ASSERT_EQ(got.size(), 1u) << logOf(pid);
  EXPECT_EQ(got[0].id, "node1.45.0");
  EXPECT_EQ(got[0].state, Status::REJECTED);
  EXPECT_NE(got[0].messages.find("Vandl_starter: Job step type 2 is not supported on node1."), std::string::npos)
      << got[0].messages;
  // The step id of the log lines is the starter step id.
  EXPECT_NE(logOf(pid).find("node1.45.0 ********** STARTER exiting"), std::string::npos) << logOf(pid);

  // The final status file holds the report's bytes: the step, decodable
  // as a StarterStatus's.
  std::string bytes = TempDir::read(spool_ + "/starter_status/node1.45.0.final");
  ASSERT_FALSE(bytes.empty());
  VdBufferStream in(bytes.data(), static_cast<unsigned>(bytes.size()));
  // Decoding needs the same route word as the handler for 63, since the file holds the same bytes.
  in.setRouteWord(vd::routeWord(vd::kWriterStarter, vd::kDestMachineDaemon, 63));
  Element* e = nullptr;
  ASSERT_EQ(Element::route_decode(in, e), 1);
  Report fromFile;
  EXPECT_TRUE(readReport(dynamic_cast<Step*>(e), fromFile));
  EXPECT_EQ(fromFile.state, Status::REJECTED);
  vd::freeElement(e);
}

TEST_F(StepFetch, RefusalsAndIncompleteStepsExitSeven) {
  struct Case {
    int answer;
    // With answer 1 and 0 tasks the step is sent but incomplete; with answer 0 a complete job
    // exists but is never sent.
    int taskCount;
    const char* line;
  } const kCases[] = {
      {0, 1, "Cannot receive job data from Startd. Exiting"},
      {1, 0, "Incomplete job data received from Startd. Exiting"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // The starter of the last case has exited by now; in the first pass job_ is null and the
    // delete does nothing.
    delete job_;
    job_ = makeJob(0, c.taskCount);
    answer88_ = c.answer;
    pid_t pid = start({program_, "-p", "122", "-s", "node1.45.0"});
    EXPECT_EQ(waitExit(pid), 7);
    EXPECT_NE(logOf(pid).find(c.line), std::string::npos) << logOf(pid);
  }
  // reports_ is never cleared between cases, so one check at the end covers both.
  EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace vd_test
