// The machine daemon's update reaches the real central manager: the
// machine record the central manager answers a machine query with holds
// the daemon's readings of this host, within the ranges /proc, uname and
// statvfs give now.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "tests/e2e/road_cluster.h"
#include "tests/support/bounded_wait.h"
#include "tests/support/vdpeer_process.h"

namespace {

// The value of field `name` in a verbose JSON line, "" when it is not
// there (a text without its quotes).
std::string fieldOf(const std::string& line, const std::string& name) {
  std::smatch m;
  if (std::regex_search(line, m, std::regex("\"" + name + "\":(\"([^\"]*)\"|-?[0-9.e+]+)")))
    return m[2].matched ? m[2].str() : m[1].str();
  return "";
}

double numberOf(const std::string& line, const std::string& name) {
  std::string v = fieldOf(line, name);
  EXPECT_NE(v, "") << name << " is not in " << line;
  return v.empty() ? -1 : std::stod(v);
}

class MachineUpdateTest : public vd_test::TestUsersTest {};

TEST_F(MachineUpdateTest, TheCentralManagerShowsTheMachineDaemonsReadings) {
  vd_e2e::RoadCluster road;
  ASSERT_EQ(road.why(), "");
  vd_test::TestCluster& c = road.cluster();
  ASSERT_EQ(road.start(), "");

  vd_test::VdPeerProcess query(c, 1, {"--verbose"});
  ASSERT_TRUE(query.ok());
  ASSERT_EQ(query.command("send node1 9614 32 word 0x13000020 query:QueryFlags=1"), "");
  std::string why;
  std::string line =
      query.waitLine({vd_test::jsonField("dir", "out"), vd_test::jsonField("code", 32), "\"key\":\"node1\""}, 30, 1, &why);
  ASSERT_NE(line, "") << why;

  EXPECT_NE(fieldOf(line, "VD_MachineStartdState"), "Down") << line;
  EXPECT_NE(fieldOf(line, "VD_MachineStartdState"), "") << line;
  EXPECT_EQ(fieldOf(line, "VD_MachineOpsys"), "Linux") << line;
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(fieldOf(line, "VD_MachineArch"), u.machine) << line;
  EXPECT_EQ(numberOf(line, "VD_MachineCpus"), sysconf(_SC_NPROCESSORS_ONLN)) << line;
  EXPECT_GE(numberOf(line, "VD_MachineLoadAvg"), 0) << line;
  EXPECT_GE(numberOf(line, "VD_MachineKeyboardIdle"), 0) << line;

  // Memory in MB, free virtual memory in KB: free <= physical <= with swap.
  double free_mb = numberOf(line, "VD_MachineFreeRealMemory");
  double real_mb = numberOf(line, "VD_MachineRealMemory");
  double total_mb = numberOf(line, "VD_MachineTotalRealMemory");
  EXPECT_GT(free_mb, 0) << line;
  EXPECT_LE(free_mb, real_mb) << line;
  EXPECT_LE(real_mb, total_mb) << line;
  long long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  EXPECT_EQ(static_cast<long long>(real_mb), pages * page / (1024 * 1024)) << line;
  EXPECT_GE(numberOf(line, "VD_MachineSwapSpace"), free_mb * 1024) << line;

  // The free disk of the execute folder: some, and no more than its file
  // system holds.
  struct statvfs fs{};
  ASSERT_EQ(statvfs(c.executeDir(1).c_str(), &fs), 0);
  double disk_kb = numberOf(line, "VD_MachineDisk");
  EXPECT_GT(disk_kb, 0) << line;
  EXPECT_LE(disk_kb, static_cast<double>(fs.f_blocks) * fs.f_frsize / 1024) << line;

  EXPECT_EQ(c.stopMachine(1), "");
}

}  // namespace
