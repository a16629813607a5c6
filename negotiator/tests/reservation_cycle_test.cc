// What the cycle does with steps and reservations, with vdpeer as the
// queue daemons and the machine daemons: a bound step starts only once its
// reservation is active (never while it is set up, which empties its
// machines), and a step that asks for a reservation it is not bound to
// ("MAKERES" while the reservation is decided) is never started, shows
// Not Queued, still gets JobNotRun when it can never run, and starts once
// it is unbound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "negotiator/tests/reservation_test_support.h"
#include "tests/support/bounded_wait.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/types.h"

namespace vd_test {
namespace {

const char kShortStep[] = "# @ class = short\n";
const char kBoundStep[] = "# @ class = short\n# @ wall_clock_limit = 00:00:03\n";

class ReservationCycleTest : public ReservationClusterTest {
 protected:
  // The JobStarts `qd2_` received for `step`.
  std::vector<std::string> startsOf(const std::string& step) {
    std::vector<std::string> out;
    for (const std::string& line : received(*qd2_, 3))
      if (line.find("\"" + step + "\"") != std::string::npos) out.push_back(line);
    return out;
  }
  // When vdpeer logged `line` (seconds since the epoch).
  static double timeOf(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex("\"time\":([0-9.]+)")) ? std::stod(m[1]) : -1;
  }
  // Reports of both machine daemons, so that cycles run and see them.
  void reportBoth() {
    reportStartd(3);
    reportStartd(4);
  }
};

TEST_F(ReservationCycleTest, ABoundStepStartsOnlyOnceItsReservationIsActive) {
  // A 60 s setup scaled by 6: 10 s of SETUP before the start.
  startReservationCluster(60, "TIMER_SCALE = 6\nSTREAM_TIMEOUT = 60\nCONNECT_TIMEOUT = 60\n");
  const time_t start = time(nullptr) + 20;
  std::string file = cluster_->dir() + "/setup.res";
  std::ofstream(file) << "ReservationId = node2.1.r\nReservationHost = node2\nReservationNumber = 1\n"
                      << "ReservationStart = " << start << "\nReservationDuration = 1\nReservationNodes = node4\n"
                      << "ReservationOwner = vdtest1\nReservationUpdateCount = 1\nReservationSteps = node2.40.0\n";
  ASSERT_EQ(qd2_->command("send node1 9614 132 word 0x23000084 expect elems,eor ctx:100:" + file + " ielem:-1"), "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "ReservationSync: node2 sent 1 reservations: 1 adopted"), "");
  // Bound from its arrival and not held: only the reservation's state
  // keeps it waiting.
  ASSERT_EQ(arrive(*qd2_, "node2", 40, {kBoundStep}, ";owner=vdtest1;res=node2.1.r"), "");
  bool started = waitUntil(
      [&] {
        reportBoth();
        usleep(200000);
        return !startsOf("node2.40.0").empty();
      },
      120);
  ASSERT_TRUE(started) << "the bound step never started";
  std::vector<int> states = statesSent(*qd2_, "node2.1.r");
  EXPECT_NE(std::find(states.begin(), states.end(), RESERVATION_SETUP), states.end()) << "SETUP was never seen";
  // Not before its start: SETUP lasted 10 s before it.
  EXPECT_GE(timeOf(startsOf("node2.40.0").front()), static_cast<double>(start));
  EXPECT_NE(startsOf("node2.40.0").front().find("\"machines\":[\"node4"), std::string::npos);
}

TEST_F(ReservationCycleTest, AStepAskingForAReservationWaitsNotQueuedUntilUnbound) {
  startReservationCluster(60);
  ASSERT_EQ(arrive(*qd2_, "node2", 50, {kShortStep}, ";owner=vdtest1;requested=MAKERES"), "");
  // Its can-never-run checks still apply: no machine offers the class.
  ASSERT_EQ(arrive(*qd2_, "node2", 51, {"# @ class = nowhere\n"},
                   ";owner=vdtest1;requested=MAKERES"),
            "");
  reportBoth();
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR",
                                 "Step node2.50.0 waits: it asks for the reservation MAKERES, which it is not bound to"),
            "");
  ASSERT_TRUE(waitReceived(*qd2_, 65, "node2.51.0", 1, 30)) << "a step that can never run is not run";
  // Not Queued in the listings, and never started, however often the
  // machines report.
  std::vector<std::string> listed = query("Flags=1");
  EXPECT_NE(std::find(listed.begin(), listed.end(), "node2.50.0 " + std::to_string(STATE_NOT_QUEUED) + " 0"),
            listed.end())
      << ::testing::PrintToString(listed);
  for (int i = 0; i < 10; ++i) {
    reportBoth();
    usleep(200000);
  }
  EXPECT_TRUE(startsOf("node2.50.0").empty());
  // Unbinding clears the request; then it runs like any step.
  VdPeerProcess* u1 = peer(2, {"--user", "vdtest1"});
  ASSERT_EQ(u1->command("send node1 9614 167 word 0x130000A7 expect int,eor int:" + std::to_string(kTypeStringVector) +
                        " strings:node2.50.0 str:"),
            "");
  ASSERT_EQ(answerOf(*u1, 167), 0);
  ASSERT_TRUE(waitReceived(*qd2_, 126, "\"node2.50.0\",\"\"", 1, 30));
  bool started = waitUntil(
      [&] {
        reportBoth();
        usleep(200000);
        return !startsOf("node2.50.0").empty();
      },
      60);
  EXPECT_TRUE(started);
}

}  // namespace
}  // namespace vd_test
