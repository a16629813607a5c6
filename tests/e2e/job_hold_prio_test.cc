// vdhold and vdprio against the real daemons of a one-machine cluster with
// one slot: a job of vdtest2 holds the slot, so the jobs behind it wait
// and every hold, release and priority shows in the central manager's
// listings (vdq, vdq -l) and the queue daemon's (vdq -x -l) until the
// test lets them run to their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kHoldSent = "vdhold: Hold command has been sent to the central manager.\n";
const std::string kHoldNotSent = "vdhold: 3861-231 Hold command has not been sent to the central manager.\n";
const std::string kHoldRefused =
    "vdhold: 3861-193 TQSEC is enabled for this Vandrel cluster. Only members of the UNIX group  are permitted to "
    "issue this command.\n";
const std::string kSystemHoldRefused =
    "vdhold: 3861-229 Only a Vandrel administrator is permitted to use the -s option of this command.\n";
const std::string kPrioSent = "vdprio: Priority command has been sent to the central manager.\n";
const std::string kPrioNotSent = "vdprio: 3861-243 Priority command has not been sent to the central manager.\n";
const std::string kPrioRefused =
    "vdprio: You are not authorized to issue this command. Only the owner of the job or the Vandrel administrator "
    "may issue the vdprio command.\n";

class JobHoldPrioTest : public vd_test::TestUsersTest {};

TEST_F(JobHoldPrioTest, HoldReleaseAndPriorityThroughTheRealDaemons) {
  RoadSpec spec;
  spec.slots = 1;
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");

  StepViews expected;
  const BlockedQueue queue = blockedQueue(road, kUser2, {kUser1, kUser1, kUser2}, &expected);
  const std::string& blocker = queue.blocker;
  const std::vector<std::string>& waiting = queue.waiting;
  ASSERT_NE(blocker, "");
  ASSERT_EQ(std::count(waiting.begin(), waiting.end(), ""), 0);
  const std::string a = waiting[0], a2 = waiting[1], c = waiting[2];
  const std::string jobA = a.substr(0, a.size() - 2), jobB = a2.substr(0, a2.size() - 2);
  const std::string jobC = c.substr(0, c.size() - 2);

  auto set = [](const std::string& step, const StepView& v) { return [=](StepViews& e) { e[step] = v; }; };
  const std::vector<RequestRow> holds = {
      {{kUser1, "vdhold", {a}, kHoldSent, 0}, set(a, heldView("H"))},
      {{kUser1, "vdhold", {"-r", a}, kHoldSent, 0}, set(a, idleView())},
      // -s is the administrators': stopped before anything is sent.
      {{kUser1, "vdhold", {"-s", a}, kSystemHoldRefused, 1}, nullptr},
      // The monitor's "vdhold -s id".
      {{kRoot, "vdhold", {"-s", a}, kHoldSent, 0}, set(a, heldView("S"))},
      {{kUser1, "vdhold", {a}, kHoldSent, 0}, set(a, heldView("HS"))},
      // Two holds, two releases: the owner's first lifts his own hold, his
      // second changes nothing and is answered so.
      {{kUser1, "vdhold", {"-r", a}, kHoldSent, 0}, set(a, heldView("S"))},
      {{kUser1, "vdhold", {"-r", a}, kHoldNotSent, 1}, nullptr},
      // The monitor's "vdhold -r id".
      {{kRoot, "vdhold", {"-r", a}, kHoldSent, 0}, set(a, idleView())},
      // Another user's step: the central manager's refusal, under -q too.
      {{kUser2, "vdhold", {a}, kHoldRefused + kHoldNotSent, 1}, nullptr},
      {{kUser2, "vdhold", {"-q", a}, kHoldRefused, 1}, nullptr},
      {{kUser1, "vdhold", {"-q", a2}, "", 0}, set(a2, heldView("H"))},
      {{kUser1, "vdhold", {"-q", "-r", a2}, "", 0}, set(a2, idleView())},
      // By host without -u: an ordinary user's own steps only; root's, all
      // of them (the running step shows no hold while it runs).
      {{kUser1, "vdhold", {"-h", "node1"}, kHoldSent, 0},
       [&](StepViews& e) { e[a] = e[a2] = heldView("H"); }},
      {{kUser1, "vdhold", {"-r", "-h", "node1"}, kHoldSent, 0},
       [&](StepViews& e) { e[a] = e[a2] = idleView(); }},
      {{kRoot, "vdhold", {"-h", "node1"}, kHoldSent, 0},
       [&](StepViews& e) { e[a] = e[a2] = e[c] = heldView("H"); }},
      {{kRoot, "vdhold", {"-r", "-h", "node1"}, kHoldSent, 0},
       [&](StepViews& e) { e[a] = e[a2] = e[c] = idleView(); }},
      // A user list naming another user is refused as a whole.
      {{kUser1, "vdhold", {"-u", "vdtest2"}, kHoldRefused + kHoldNotSent, 1}, nullptr},
  };
  runRequests(road, &expected, holds);

  const std::vector<RequestRow> priorities = {
      {{kUser1, "vdprio", {"-p", "80", a}, kPrioSent, 0}, set(a, idleView("80"))},
      {{kUser1, "vdprio", {"+10", a}, kPrioSent, 0}, set(a, idleView("90"))},
      {{kUser1, "vdprio", {"-5", a}, kPrioSent, 0}, set(a, idleView("85"))},
      {{kUser1, "vdprio", {"+200", a}, kPrioSent, 0}, set(a, idleView("100"))},
      {{kUser1, "vdprio", {"-500", a}, kPrioSent, 0}, set(a, idleView("0"))},
      // Sent unchanged, and answered 0: outside 0-100 nothing changes.
      {{kUser1, "vdprio", {"-p", "150", a}, kPrioNotSent, 1}, nullptr},
      {{kUser2, "vdprio", {"-p", "10", a}, kPrioRefused + kPrioNotSent, 1}, nullptr},
      {{kUser2, "vdprio", {"-q", "-p", "10", a}, kPrioRefused, 1}, nullptr},
      // The monitor's "vdprio -p 20 id" and "vdprio +5 id".
      {{kUser1, "vdprio", {"-p", "20", jobB}, kPrioSent, 0}, set(a2, idleView("20"))},
      {{kUser1, "vdprio", {"+5", jobB}, kPrioSent, 0}, set(a2, idleView("25"))},
  };
  runRequests(road, &expected, priorities);

  // Released, every step runs to its end, one after another.
  road.write("go", "");
  road.write("block-go", "");
  EXPECT_EQ(road.eachEndedOnce(1, {blocker, jobA, jobB, jobC}), "");
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
