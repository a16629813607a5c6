// vdclass over the real daemons of three machines under their masters,
// byte for byte against commands/tests/golden/vdclass/: node1 runs the
// central manager and a queue daemon, node2 and node3 machine daemons.
// The slot figures are configuration, so every figure is exact:
//
//   node1: no machine daemon, small(0)
//   node2: MAX_STARTERS 2, small(2) big(2) wide(4) overnight_batches(3)
//   node3: MAX_STARTERS 12000, small(1) wide(3) huge(12000)
//
// big's maxjobs 1 cuts its free slots (bit 4 alone); the starters cut
// wide's and overnight_batches' maximum and free slots (bits 2 and 1);
// while a step of small runs on node2 the starters left there cut big's
// free slots (bit 1 alone). Each run is made as vdtest1 on node1, once
// with the built catalogue and once without; the two must agree.
// VD_UPDATE_GOLDEN=1 rewrites the files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"

namespace {

std::string goldenPath(const std::string& name) { return std::string(VD_VDCLASS_GOLDEN_DIR) + "/" + name; }

// One class stanza's comment longer than the table's 256 characters.
std::string longComment() {
  std::string text = "Wide jobs:";
  for (int i = 0; text.size() < 300; ++i) text += " part " + std::to_string(i);
  return text;
}

class VdclassDaemonsTest : public vd_test::TestUsersTest {
 protected:
  // vdclass `args` as vdtest1 on node1, without and with the catalogue;
  // the time stamps of the library's lines (standard output is the
  // default printer throughout) are left out.
  vd_test::CommandResult vdclass(vd_e2e::RoadCluster& road, const std::vector<std::string>& args) {
    vd_test::CommandResult plain = road.run(1, 0, "vdclass", args, 120);
    vd_test::CommandResult cat = road.run(1, 0, "vdclass", args, 120, {"NLSPATH=" + vd_test::builtCatalogue()});
    plain.out = vd_test::withoutStamps(plain.out);
    EXPECT_EQ(plain.out, vd_test::withoutStamps(cat.out));
    EXPECT_EQ(plain.err, cat.err);
    EXPECT_EQ(plain.status, cat.status);
    return plain;
  }

  void expectGolden(const std::string& name, const vd_test::CommandResult& r) {
    SCOPED_TRACE(name);
    std::string status = std::to_string(r.status) + "\n";
    if (getenv("VD_UPDATE_GOLDEN") != nullptr) {
      mkdir(goldenPath("").c_str(), 0755);
      std::ofstream(goldenPath(name + ".out")) << r.out;
      std::ofstream(goldenPath(name + ".err")) << r.err;
      std::ofstream(goldenPath(name + ".status")) << status;
      return;
    }
    EXPECT_EQ(r.out, vd_test::TempDir::read(goldenPath(name + ".out")));
    EXPECT_EQ(r.err, vd_test::TempDir::read(goldenPath(name + ".err")));
    EXPECT_EQ(status, vd_test::TempDir::read(goldenPath(name + ".status")));
  }
};

TEST_F(VdclassDaemonsTest, TheListingsOfThreeRealMachines) {
  vd_e2e::RoadSpec spec;
  spec.machines = 3;
  spec.startds = {2, 3};
  spec.schedds = {1};
  // Each machine names its own classes; node1, which runs no machine
  // daemon, offers none (its configured classes would count otherwise).
  spec.slots = 1;
  spec.machine_extra[1] = "    class = small(0)\n";
  spec.config_extra =
      "PREEMPT_CLASS[small] = wide\n"
      "START_CLASS[small] = small 2 allclasses 5\n";
  spec.machine_extra[2] = "    class = small(2) big(2) wide(4) overnight_batches(3)\n    max_starters = 2\n";
  spec.machine_extra[3] = "    class = small(1) wide(3) huge(12000)\n    max_starters = 12000\n";
  // The lines before the first label belong to the class "small".
  spec.admin_extra =
      "    class_comment = \"Short jobs, quoted\"\n"
      "    priority = 10\n"
      "    include_users = vdtest1 vdtest2\n"
      "    exclude_users = vdtest3\n"
      "    exclude_groups = staff\n"
      "    admin = root vdtest2\n"
      "    max_processors = 4\n"
      "    maxjobs = 10\n"
      "    nice = 5\n"
      "    job_cpu_limit = unlimited\n"
      "    wall_clock_limit = 2:00:00,1:00:00\n"
      "    data_limit = 1gb,512mb\n"
      "    resources = ConsumableMemory(2 gb) ConsumableCpus(1)\n"
      "big: type = class\n"
      "    class_comment = Big jobs\n"
      "    include_groups = vdgroup\n"
      "    nqs_submit = queue_a\n"
      "    nqs_query = qa qb\n"
      "    job_cpu_limit = 2147483647\n"
      "    cpu_limit = 1:02:03\n"
      "    maxjobs = 1\n"
      "    ckpt_dir = /tmp/ckpt\n"
      "    execution_factor = 2\n"
      "    max_total_tasks = 8\n"
      "    max_protocol_instances = 2\n"
      "wide: type = class\n"
      "    class_comment = " + longComment() + "\n"
      "    job_cpu_limit = 76:05:06\n"
      "    cpu_limit = 0\n"
      "    stack_limit = unlimited\n"
      "default: type = class\n"
      "    class_comment = Default settings\n"
      "    nice = 3\n"
      "west: type = cluster\n    local = true\n    inbound_hosts = node1\n    outbound_hosts = node1\n"
      "other: type = cluster\n    inbound_hosts = node9\n    outbound_hosts = node9\n";
  vd_e2e::RoadCluster road(spec);
  ASSERT_EQ(road.why(), "");
  ASSERT_EQ(road.start(), "");
  vd_test::TestCluster& c = road.cluster();
  auto freeSlotsOfSmall = [&] {
    std::string l = road.run(1, 0, "vdclass", {"-l", "small"}).out;
    size_t at = l.find("          Free_slots: ");
    return at == std::string::npos ? std::string() : l.substr(at + 22, l.find('\n', at) - at - 22);
  };
  // The machine daemons' class lists reach the central manager with
  // their first reports.
  ASSERT_TRUE(vd_test::waitUntil([&] { return freeSlotsOfSmall() == "3"; }, 120)) << freeSlotsOfSmall();

  expectGolden("standard", vdclass(road, {}));
  expectGolden("long", vdclass(road, {"-l"}));
  expectGolden("named", vdclass(road, {"small", "big"}));
  expectGolden("named_long", vdclass(road, {"-c", "small", "-l"}));
  expectGolden("named_constrained", vdclass(road, {"overnight_batches", "huge", "wide"}));
  expectGolden("nosuch", vdclass(road, {"nosuch"}));
  expectGolden("local_cluster", vdclass(road, {"-X", "west"}));
  expectGolden("other_cluster", vdclass(road, {"-X", "west", "other"}));

  // A step of small runs on node2 until the test lets it end.
  std::string release = road.work() + "/go";
  std::string script = road.write("step.sh", "#!/bin/sh\n" + vd_e2e::waitForFile(release), 0755);
  road.write("job.cmd", "# @ class = small\n"
                        "# @ requirements = (Machine == \"node2\")\n"
                        "# @ notification = never\n"
                        "# @ output = /dev/null\n"
                        "# @ error = /dev/null\n"
                        "# @ executable = " + script + "\n"
                        "# @ queue\n");
  ASSERT_NE(vd_e2e::submittedJob(road.run(1, 0, "vdsubmit", {"job.cmd"})), "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return freeSlotsOfSmall() == "2"; }, 120)) << freeSlotsOfSmall();
  expectGolden("step_running", vdclass(road, {}));
  std::ofstream(release) << "go\n";
  ASSERT_TRUE(vd_test::waitUntil([&] { return freeSlotsOfSmall() == "3"; }, 120)) << freeSlotsOfSmall();

  // small drained on node2: only node3's slot is free.
  ASSERT_EQ(c.vdctl(2, {"drain", "startd", "small"}), "");
  ASSERT_TRUE(vd_test::waitUntil([&] { return freeSlotsOfSmall() == "1"; }, 120)) << freeSlotsOfSmall();
  expectGolden("small_drained", vdclass(road, {"small"}));
}

}  // namespace
