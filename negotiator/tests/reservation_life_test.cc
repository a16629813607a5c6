// A reservation's life in scaled time (TIMER_SCALE 6: a 30 s setup takes
// 5 s, a reservation's minute 10 s): three reservations of one minute that
// node2's queue daemon brings through its synchronisation, their starts to
// the second. The plain one goes WAITING → SETUP → ACTIVE → COMPLETE, the
// SHARED one ends ACTIVE_SHARED → COMPLETE, the REMOVE_ON_IDLE one ends at
// its start (no step is bound to it); each move reaches the queue daemon
// as a 124 and each end as a 125. A step bound to the plain one runs only
// on its machine and is vacated at its end; an unbound step keeps off the
// reserved machines until the shared one is active.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "negotiator/tests/reservation_test_support.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/types.h"

namespace vd_test {
namespace {

const char kShortStep[] = "# @ class = short\n";
// A bound step runs only when it ends before its reservation does.
const char kBoundStep[] = "# @ class = short\n# @ wall_clock_limit = 00:00:03\n";

// The states in the order they were sent, a repeat (a change that kept
// the state) left out.
std::vector<int> moves(std::vector<int> states) {
  states.erase(std::unique(states.begin(), states.end()), states.end());
  return states;
}

class ReservationLifeTest : public ReservationClusterTest {};

TEST_F(ReservationLifeTest, TheClockMovesEachReservationThroughItsStates) {
  // The setup time is longer than the clock's period, so each state is
  // seen; the time-outs stay long enough for a loaded machine.
  startReservationCluster(30, "TIMER_SCALE = 6\nSTREAM_TIMEOUT = 60\nCONNECT_TIMEOUT = 60\n");
  const time_t start = time(nullptr) + 15;
  const int setup = 5;
  auto reservation = [&](int number, const std::string& node, const std::string& more) {
    std::string file = cluster_->dir() + "/life" + std::to_string(number) + ".res";
    std::ofstream(file) << "ReservationId = node2." << number << ".r\nReservationHost = node2\nReservationNumber = "
                        << number << "\nReservationStart = " << start << "\nReservationDuration = 1\n"
                        << "ReservationNodes = " << node << "\nReservationOwner = vdtest1\nReservationUpdateCount = 1\n"
                        << more;
    return " ctx:100:" + file;
  };
  ASSERT_EQ(qd2_->command("send node1 9614 132 word 0x23000084 expect elems,eor" + reservation(1, "node4", "") +
                          reservation(2, "node3", "ReservationShared = 1\n") +
                          reservation(3, "node1", "ReservationRemoveOnIdle = 1\n") + " ielem:-1"),
            "");
  ASSERT_EQ(cluster_->waitForLog(1, "NEGOTIATOR", "ReservationSync: node2 sent 3 reservations: 3 adopted"), "");
  // Held until it is bound: it ends before the shared one starts, so it
  // could run on that one's machine meanwhile.
  ASSERT_EQ(arrive(*qd2_, "node2", 40, {kBoundStep}, ";owner=vdtest1;flags=16"), "");
  VdPeerProcess* u1 = peer(2, {"--user", "vdtest1"});
  ASSERT_EQ(u1->command("send node1 9614 167 word 0x130000A7 expect int,eor int:" + std::to_string(kTypeStringVector) +
                        " strings:node2.40.0 str:node2.1.r"),
            "");
  ASSERT_EQ(answerOf(*u1, 167), 0);
  ASSERT_EQ(u1->command("send node1 9614 40 word 0x13000028 expect int,eor ctxi:28:UserName=vdtest1;CmdUid=" +
                        std::to_string(testUser(0).uid) + ";Command=40;HoldType=2;Steps=node2.40.0"),
            "");
  ASSERT_EQ(answerOf(*u1, 40), 1);
  ASSERT_EQ(arrive(*qd2_, "node2", 41, {kShortStep}, ";owner=vdtest1"), "");

  // Until the end of the plain reservation, with the machine daemons
  // reporting; bounded well past its end.
  auto startsOf = [&](const std::string& step) {
    std::vector<std::string> out;
    for (const std::string& line : received(*qd2_, 3))
      if (line.find("\"" + step + "\"") != std::string::npos) out.push_back(line);
    return out;
  };
  for (int i = 0; i < 600 && (moves(statesSent(*qd2_, "node2.1.r")).size() < 4 || received(*qd2_, 125).size() < 3); ++i) {
    if (i % 5 == 0) {
      reportStartd(3);
      reportStartd(4);
    }
    // Before the setup neither step may run.
    if (time(nullptr) < start - setup - 1) {
      EXPECT_TRUE(startsOf("node2.40.0").empty());
      EXPECT_TRUE(startsOf("node2.41.0").empty());
    }
    usleep(200000);
  }
  // The plain one's WAITING 124 is its bind's.
  EXPECT_EQ(moves(statesSent(*qd2_, "node2.1.r")),
            (std::vector<int>{RESERVATION_WAITING, RESERVATION_SETUP, RESERVATION_ACTIVE, RESERVATION_COMPLETE}));
  // The other two were adopted WAITING and changed only by the clock.
  EXPECT_EQ(moves(statesSent(*qd2_, "node2.2.r")),
            (std::vector<int>{RESERVATION_SETUP, RESERVATION_ACTIVE_SHARED, RESERVATION_COMPLETE}));
  EXPECT_EQ(moves(statesSent(*qd2_, "node2.3.r")), (std::vector<int>{RESERVATION_SETUP, RESERVATION_COMPLETE}));
  std::vector<std::string> ends = received(*qd2_, 125);
  ASSERT_EQ(ends.size(), 3u);
  // The REMOVE_ON_IDLE one ends first, at its start.
  EXPECT_NE(ends[0].find("node2.3.r"), std::string::npos) << ends[0];
  // The bound step ran on its reserved machine only; the other on the
  // shared one's, once it was active.
  std::vector<std::string> bound = startsOf("node2.40.0");
  ASSERT_EQ(bound.size(), 1u);
  EXPECT_NE(bound[0].find("\"machines\":[\"node4"), std::string::npos) << bound[0];
  std::vector<std::string> other = startsOf("node2.41.0");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].find("\"machines\":[\"node3"), std::string::npos) << other[0];
  // Not while its reservation was set up: at or after its start.
  std::smatch at;
  ASSERT_TRUE(std::regex_search(bound[0], at, std::regex("\"time\":([0-9.]+)"))) << bound[0];
  EXPECT_GE(std::stod(at[1]), static_cast<double>(start)) << bound[0];
  // At the end the bound running step is unbound, then vacated: it comes
  // back unbound, not bound to a reservation that no longer exists.
  ASSERT_TRUE(waitReceived(*qd2_, 126, "\"node2.40.0\",\"\"", 1, 30));
  ASSERT_TRUE(waitReceived(*qd2_, 133, "node2.40.0", 1, 30));
  EXPECT_NE(received(*qd2_, 133).back().find("\"node2.40.0\",\"vdtest1\",1"), std::string::npos);
  EXPECT_TRUE(queryReservations(*u1).empty());
}

}  // namespace
}  // namespace vd_test
