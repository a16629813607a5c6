// The job control commands run by vdtest2, an administrator who is not
// root (VANDL_ADMIN names him), against the real daemons of a
// one-machine cluster with one slot held by a job of his own; and the local
// cluster's own name after -X, with a configuration that describes a
// multicluster naming this cluster: the requests go to this cluster's
// central manager, and a user list needs no host list.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/job_control_support.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vd_e2e;  // NOLINT: the support's names read as the rows' words

const std::string kHoldSent = "vdhold: Hold command has been sent to the central manager.\n";
const std::string kCancelSent = "vdcancel: Cancel command has been sent to the central manager.\n";

class JobControlAdminTest : public vd_test::TestUsersTest {};

TEST_F(JobControlAdminTest, AnAdministratorWhoIsNotRootAndTheLocalClustersName) {
  RoadSpec spec;
  spec.slots = 1;
  spec.config_extra = "VANDL_ADMIN = root vdtest2\n";
  RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");

  StepViews expected;
  const BlockedQueue queue = blockedQueue(road, kUser2, {kUser1, kUser1, kUser2}, &expected);
  const std::string& blocker = queue.blocker;
  const std::vector<std::string>& waiting = queue.waiting;
  ASSERT_NE(blocker, "");
  ASSERT_EQ(std::count(waiting.begin(), waiting.end(), ""), 0);
  const std::string a = waiting[0], b = waiting[1], v = waiting[2];
  const std::string jobV = v.substr(0, v.size() - 2);

  auto set = [](const std::string& step, const StepView& view) { return [=](StepViews& e) { e[step] = view; }; };
  StepView favoured = idleView();
  favoured.favored = "Yes";
  runRequests(road, &expected, {
      {{kUser2, "vdhold", {"-s", a}, kHoldSent, 0}, set(a, heldView("S"))},
      {{kUser2, "vdhold", {"-r", a}, kHoldSent, 0}, set(a, idleView())},
      // By host, an administrator's selection is every step there.
      {{kUser2, "vdhold", {"-h", "node1"}, kHoldSent, 0},
       [&](StepViews& e) { e[a] = e[b] = e[v] = heldView("H"); }},
      {{kUser2, "vdhold", {"-r", "-h", "node1"}, kHoldSent, 0},
       [&](StepViews& e) { e[a] = e[b] = e[v] = idleView(); }},
      {{kUser2, "vdprio", {"-p", "70", a}, "vdprio: Priority command has been sent to the central manager.\n", 0},
       set(a, idleView("70"))},
      {{kUser2, "vdfavorjob", {b}, "vdfavorjob: Favorjob command has been sent to the central manager.\n", 0},
       set(b, favoured)},
      {{kUser2, "vdfavorjob", {"-u", b}, "vdfavorjob: Favorjob command has been sent to the central manager.\n", 0},
       set(b, idleView())},
      {{kUser2, "vdcancel", {a}, kCancelSent, 0}, set(a, StepView{})},
      // The forced cancel passes the command's check; no such machine.
      {{kUser2, "vdcancel", {"-f", "node9"}, "vdcancel -f: 3861-283 Cancel command has not been sent to the central "
                                             "manager.\n", 1}, nullptr},
  });

  // This cluster is "vdlocal" of a multicluster, in the commands' own copy
  // of the configuration.
  const std::string admin = road.write(
      "multicluster.admin", vd_test::TempDir::read(road.cluster().dir() + "/Vandl_admin") +
                                "vdlocal: type = cluster\n    local = true\n"
                                "vdremote: type = cluster\n    inbound_hosts = node1\n");
  const std::string config = configCopy(road, "multicluster.config", "ADMIN_FILE = " + admin + "\n");
  struct LocalRow {
    CommandRow row;
    std::function<void(StepViews&)> change;
  };
  const LocalRow local[] = {
      {{kUser1, "vdhold", {"-X", "vdlocal", b}, kHoldSent, 0}, set(b, heldView("H"))},
      // No host list is asked for this cluster: this machine is the default.
      {{kUser1, "vdcancel", {"-X", "vdlocal", "-u", "vdtest1"}, kCancelSent, 0}, set(b, StepView{})},
      // Another cluster's name still needs one, and has no way out here.
      {{kUser2, "vdhold", {"-X", "vdremote", "-u", "vdtest2"},
        "vdhold: The hostlist is not specified when the cluster name and the userlist are specified.\n"
        "vdhold: Usage: vdhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
        "[<joblist>] }\n",
        1},
       nullptr},
      {{kUser2, "vdhold", {"-X", "vdremote", v},
        "No outbound_hosts are configured for the local cluster.\n"
        "vdhold: 3861-231 Hold command has not been sent to the central manager.\n",
        1},
       nullptr},
  };
  for (const LocalRow& l : local) {
    SCOPED_TRACE(rowText(l.row) + " (multicluster described)");
    EXPECT_EQ(runRow(road, l.row, config), "");
    if (l.change) l.change(expected);
    EXPECT_EQ(waitForViews(road, expected), "");
  }

  road.write("go", "");
  road.write("block-go", "");
  EXPECT_EQ(road.eachEndedOnce(1, {blocker, jobV}), "");
  EXPECT_EQ(road.cluster().stopMachine(1), "");
}

}  // namespace
