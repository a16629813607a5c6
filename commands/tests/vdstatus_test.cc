// vdstatus against the real central manager, from fixed reports: the
// standard table and its summary, the long, adapter, resource, MCM and
// custom listings, the floating resources, the scheduler lines, the
// alternate central manager, Sky Loom and -X, each compared byte for byte
// with golden/vdstatus/ (vdstatus_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <fstream>
#include <string>
#include <vector>

#include "commands/tests/vdstatus_fixture.h"
#include "tests/support/bounded_wait.h"

namespace vd_test {
namespace {

const char kConfig[] =
    "SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory licA\n"
    "FLOATING_RESOURCES = licA(10) licB(4)\n"
    "MACHPRIO = 0 - LoadAvg\n"
    "SYSPRIO = 0 - QDate\n";

// node2: two steps running, its switch adapter up and an ethernet one
// down, resource-set type 0 with two MCMs, every mark on its resources.
const char kNode2[] =
    "StartdState = Running\n"
    "StartdRunning = 2\n"
    "Arch = x86_64\n"
    "Opsys = Linux\n"
    "Cpus = 4\n"
    "VD_MachineRealMemory = 15934\n"
    "VD_MachineTotalRealMemory = 20030\n"
    "VD_MachineFreeRealMemory = 10012\n"
    "SwapSpace = 12000000\n"
    "Disk = 51200000\n"
    "Tmp = 2048000\n"
    "LoadAvg = 0.52\n"
    "KeyboardIdle = 12345\n"
    "Speed = 1.5\n"
    "Subnet = 10.1.2.0\n"
    "CustomMetric = 7\n"
    "StartdConfigTime = 1798000000\n"
    "StartdEnteredState = 1798000100\n"
    "LargePageSize = 2097152\n"
    "LargePageCount = 512\n"
    "LargePageFree = 100\n"
    "PagesFreed = 1000\n"
    "PagesScanned = 2000\n"
    "PagesPagedIn = 3000\n"
    "PagesPagedOut = 4000\n"
    "Features = fast gpu\n"
    "Pools = 1 2\n"
    "Words = 0 0 0 0 0 0 0 0 0 0\n"
    "max_starters = 4\n"
    "run_class = short 4 2 0 node2.1.0 node2.2.0\n"
    "run_class = long 2 0 2\n"
    "START = (LoadAvg < 2.0) && (KeyboardIdle > 60)\n"
    "SUSPEND = F\n"
    "CONTINUE = T\n"
    "VACATE = F\n"
    "KILL = F\n"
    "machine_mode = general\n"
    "resource = ConsumableCpus 4 2 1\n"
    "resource = ConsumableMemory 15934 1024 1\n"
    "resource = scratch 100 10 0 1\n"
    "adapter = switch name=lo type=switch interface=node2 address=10.1.2.2 state=up network_id=3 lid=0 fabric=0\n"
    "adapter = plain name=eth9 type=ethernet interface=node2-eth address=10.9.9.2 state=down\n"
    "cpu_manager = 0-3\n"
    "cpu_manager_used = 0-1\n"
    "mcm = 0 0-1 0-1\n"
    "mcm = 1 2-3\n";

// node3: draining with no step, an aggregate of two switch adapters (one
// connected), resource-set type 3.
const char kNode3[] =
    "StartdState = Drain\n"
    "StartdRunning = 0\n"
    "Arch = x86_64\n"
    "Opsys = Linux\n"
    "Cpus = 2\n"
    "VD_MachineRealMemory = 7966\n"
    "SwapSpace = 4000000\n"
    "Disk = 1000000\n"
    "LoadAvg = 123.4\n"
    "KeyboardIdle = 30\n"
    "StartdConfigTime = 1798000000\n"
    "StartdEnteredState = 1798000200\n"
    "Words = 0 0 0 0 0 0 0 0 3 0\n"
    "max_starters = 2\n"
    "run_class = short 2 0 2\n"
    "START = T\n"
    "resource = ConsumableCpus 2 0 1\n"
    "adapter = aggregate name=agg0 type=switch interface=node3 address=10.1.2.3 state=up\n"
    "member = switch name=sn0 type=switch interface=node3-sn0 address=10.3.0.3 network_id=3 lid=4 fabric=0 "
    "windows=4 in_use=1 bad=1\n"
    "member = switch name=sn1 type=switch interface=node3-sn1 address=10.5.0.3 state=down network_id=5 lid=5 "
    "fabric=1\n";

// node4: names no architecture or operating system; resource-set type 1
// (the CPU manager counts its CPUs); no queue daemon.
const char kNode4[] =
    "StartdState = Idle\n"
    "Cpus = 1\n"
    "VD_MachineRealMemory = 1024\n"
    "LoadAvg = 0.0\n"
    "StartdConfigTime = 1798000000\n"
    "StartdEnteredState = 1798000300\n"
    "Words = 0 0 0 0 0 0 0 0 1 0\n"
    "max_starters = 1\n"
    "run_class = allclasses 1\n"
    "resource = ConsumableCpus 1 0 1\n"
    "cpu_manager = 0\n";

// The queue daemons' figures: running, starting, pending, idle, state 15,
// held, removed, remove pending, completed, not run, drain, total, running.
const char kSchedd2[] = "1 0 1 3 2 1 0 1 5 0 0 14 1";
const char kSchedd3[] = "0 0 0 2 0 0 0 0 0 0 2 2 1";

class VdstatusTest : public VdstatusFixture {
 protected:
  void SetUp() override {
    VdstatusFixture::SetUp();
    if (IsSkipped()) return;
  }
  // The three reporting machines as their fixtures say, `node2` and
  // `node3` replacing their reports when given.
  void reportAll(const std::string& node2 = kNode2, const std::string& node3 = kNode3) {
    startdReport(2, node2);
    startdReport(3, node3);
    startdReport(4, kNode4);
    scheddReport(2, kSchedd2);
    scheddReport(3, kSchedd3);
  }
  // `text` with the line beginning with `key` replaced by `line`.
  static std::string with(std::string text, const std::string& key, const std::string& line) {
    size_t at = text.find(key);
    if (at == std::string::npos) return text + line + "\n";
    size_t end = text.find('\n', at);
    return text.replace(at, end - at, line);
  }
};

TEST_F(VdstatusTest, StandardTableHostListsAndLongAdapterResourceAndMcmListings) {
  startCluster(kConfig);
  // Every report of this test comes after this; TimeStamp shows the last.
  const long from = static_cast<long>(time(nullptr));
  reportAll();
  expectGolden("standard", run({}));
  expectGolden("multicluster_all", run({"-X", "all"}));

  scheddReport(2, "1 0 1 3 2 1 0 1 5 0 0 10000 1");
  expectGolden("standard_wide", run({}));
  expectGolden("hosts", run({"-h", "node2", "node3"}));
  expectGolden("no_such_host", run({"-h", "nosuch"}));

  startdReport(2, with(kNode2, "StartdState", "StartdState = Drain"));
  startdShutdown(4);
  CommandResult longListing = run({"-l"});
  expectGolden("long", longListing, from, static_cast<long>(time(nullptr)));
  expectGolden("adapters", run({"-a"}));
  expectGolden("resources", run({"-R"}));
  expectGolden("mcms", run({"-R", "-M"}));
  expectGolden("mcms_of_two", run({"-M", "node2", "node3"}));
}

TEST_F(VdstatusTest, CustomColumnsSwitchToTheirWideFormsAndRawRowsHaveNoTrailingMark) {
  startCluster(kConfig);
  std::string wide = with(with(kNode2, "VD_MachineRealMemory", "VD_MachineRealMemory = 3000000000"), "LoadAvg",
                          "LoadAvg = 1234.5");
  reportAll(wide);
  expectGolden("custom_all",
               run({"-f", "%n", "%sca", "%sta", "%scs", "%sts", "%inq", "%act", "%r", "%l", "%i", "%o", "%a", "%v",
                    "%d", "%m", "%mt", "%cpu", "%cm", "%X"}));
  expectGolden("custom_narrow", run({"-f", "%n", "%m", "%l", "node3", "node4"}));
  expectGolden("raw", run({"-r", "%n", "%r", "%l"}));
}

// The floating resources narrow, with the "*" note and a name of 35
// characters in SCHEDULE_BY_RESOURCES; then wide; then none. The
// negotiator interval is off throughout, which the summary says.
TEST_F(VdstatusTest, FloatingResourcesAndTheDisabledNegotiatorInterval) {
  const std::string longName = "averyveryverylongfloatingresource35";
  ASSERT_EQ(longName.size(), 35u);
  startCluster("NEGOTIATOR_INTERVAL = 0\nSCHEDULE_BY_RESOURCES = licA " + longName + "\nFLOATING_RESOURCES = licA(10) " +
               longName + "(3) licB(4)\n");
  reportAll();
  expectGolden("floating", run({"-F"}));
  expectGolden("floating_with_hosts", run({"-F", "-h", "node2"}));
  expectGolden("interval_disabled", run({}));

  auto reread = [&](const std::string& floating, const std::string& seen) {
    ClusterOptions o = cluster_->options();
    o.config_extra += "FLOATING_RESOURCES = " + floating + "\n";
    cluster_->rewrite(o);
    cm_->signal(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return run({"-F"}).out.find(seen) != std::string::npos; }, 30)) << seen;
  };
  reread("licA(10) big(20000000000000)", "big*");
  expectGolden("floating_wide", run({"-F"}));
  reread("", "No floating consumable resource");
  expectGolden("floating_none", run({"-F"}));
}

// The alternate central manager on node2 serves while node1 is the first
// of CENTRAL_MANAGER_LIST: the summary says so and names no scheduler.
TEST_F(VdstatusTest, AnAlternateCentralManagerServing) {
  startCluster(kConfig, "", {}, 2, {1, 2});
  std::ofstream(cluster_->logDir(1) + "/Vandl_CM") << "node2\n";
  reportAll();
  expectGolden("alternate", run({}));
}

// A 2x2x2 Sky Loom with short ids: two partitions of base partitions, a
// small one of node cards (its base partition divided), switches, wires
// of P2, P1 and of no partition.
const char kLoomShort[] =
    "machine loomA 2 2 2 4 4 8\n"
    "bp B000 0 0 0 0 P1 4\n"
    "bp B100 1 0 0 0 P1 4\n"
    "bp B010 0 1 0 0\n"
    "bp B110 1 1 0 1\n"
    "bp B001 0 0 1 0 P2 3\n"
    "bp B101 1 0 1 0\n"
    "bp B011 0 1 1 0\n"
    "bp B111 1 1 1 0\n"
    "nodecard B010 N0 0 0 P3 4\n"
    "nodecard B010 N1 0 1 P3 4\n"
    "nodecard B010 N2 0 2\n"
    "nodecard B010 N3 0 3\n"
    "switch S0 B000 0 0 P1 4\n"
    "port S0 1 2 P1 4\n"
    "port S0 3 0\n"
    "switch S1 B010 1 0\n"
    "wire W3 S0 0 S1 1 0\n"
    "wire W1 S0 2 S1 3 0 P1 4\n"
    "wire W2 S1 4 S0 5 0 P2 3\n"
    "wire W0 S0 1 S1 0 0 P1 4\n"
    "partition P1 4 alice B000,B100\n"
    "partition P2 3 bob B001\n"
    "partition P3 4 carol B010 N0,N1\n";

// The same grid with base partition ids of 16 characters.
std::string loomLong() {
  std::string text = "machine loomB 2 2 2 4 4 8\n";
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x)
        text += "bp BASEPARTITION" + std::to_string(x) + std::to_string(y) + std::to_string(z) + " " +
                std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + " 0\n";
  return text;
}

// 40 base partitions of six characters in one partition.
std::string loomWide() {
  std::string text = "machine loomC 5 4 2 4 4 8\n", ids;
  int n = 0;
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) {
        char id[8];
        snprintf(id, sizeof id, "BP%04d", n++);
        text += std::string("bp ") + id + " " + std::to_string(x) + " " + std::to_string(y) + " " +
                std::to_string(z) + " 0 PBIG 4\n";
        ids += (ids.empty() ? "" : ",") + std::string(id);
      }
  return text + "partition PBIG 4 alice " + ids + "\n";
}

// Sky Loom enabled without a description, then described: the system,
// its drawing with cells of 13 and of 19, base partitions and partitions,
// and the summary's line.
TEST_F(VdstatusTest, SkyLoomListings) {
  startCluster(std::string(kConfig) + "SKYLOOM_ENABLED = true\n");
  reportAll();
  expectGolden("skyloom_inactive", run({"-b"}));
  auto describe = [&](const std::string& text, const std::string& name) {
    std::string path = work_.path() + "/" + name;
    std::ofstream(path) << text;
    ClusterOptions o = cluster_->options();
    o.config_extra += "SKYLOOM_DESCRIPTION_FILE = " + path + "\n";
    cluster_->rewrite(o);
    cm_->signal(SIGHUP);
    ASSERT_TRUE(waitUntil([&] { return run({"-b"}).out.find(name) != std::string::npos; }, 30)) << name;
  };
  describe(kLoomShort, "loomA");
  expectGolden("skyloom_short", run({"-b"}));
  expectGolden("skyloom_long", run({"-b", "-l"}));
  expectGolden("skyloom_bps_all", run({"-B", "all"}));
  expectGolden("skyloom_bps", run({"-B", "B000", "B010"}));
  expectGolden("skyloom_partitions", run({"-P", "all"}));
  expectGolden("skyloom_summary", run({}));
  describe(loomLong(), "loomB");
  expectGolden("skyloom_long_ids", run({"-l", "-b"}));
  describe(loomWide(), "loomC");
  expectGolden("skyloom_wide_partition", run({"-P", "PBIG"}));
}

const char kMulticluster[] =
    "west: type = cluster\n    local = true\n    inbound_hosts = node1\n    outbound_hosts = node1\n"
    "    include_users = vdtest1 vdtest2\n"
    "east: type = cluster\n    inbound_hosts = e1\n    outbound_hosts = e1\n    inbound_schedd_port = 9705\n"
    "north: type = cluster\n    inbound_hosts = n1 n2\n    outbound_hosts = n1\n";

// -X on a multicluster: the local cluster by its name lists as any pass
// does, with its banner; another cluster cannot be reached before the
// multicluster wave: 3861-304 and status 1.
TEST_F(VdstatusTest, PassesOverClustersOfAMulticluster) {
  startCluster(kConfig, kMulticluster);
  reportAll();
  expectGolden("cluster_local", run({"-X", "west"}));
  expectGolden("cluster_other", run({"-X", "east"}));
  expectGolden("cluster_both", run({"-X", "west", "east", "-h", "node2"}));
}

// -C asks the queue daemons for the multicluster description: without a
// host list this machine's, with one each listed; a queue daemon that is
// down gives 3861-302 and status 1.
TEST_F(VdstatusTest, MulticlusterDescriptionFromTheQueueDaemons) {
  startCluster(kConfig, kMulticluster, {{1, "    schedd_host = true\n"}, {2, "    schedd_host = true\n"}});
  ClusterProgram* schedd1 = cluster_->startDaemon(1, VD_TEST_BIN_DIR "/Vandl_schedd");
  ClusterProgram* schedd2 = cluster_->startDaemon(2, VD_TEST_BIN_DIR "/Vandl_schedd");
  ASSERT_TRUE(schedd1 != nullptr && schedd2 != nullptr);
  ASSERT_EQ(cluster_->waitForPort(1, 9605), "");
  ASSERT_EQ(cluster_->waitForPort(2, 9605), "");
  expectGolden("description", run({"-C"}));
  expectGolden("description_hosts", run({"-C", "-h", "node1", "node2"}));
  schedd1->stop();
  expectGolden("description_down", run({"-C"}));
}

}  // namespace
}  // namespace vd_test
