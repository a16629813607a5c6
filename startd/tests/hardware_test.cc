// What the machine daemon reads of its hardware for the report, over fake
// sysfs trees: the CPUs and MCMs (two NUMA nodes, none), the adapters'
// states (up, down, without carrier, missing), the adapter stanzas with
// their fabric numbers, and what the record then carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "startd/adapters.h"
#include "startd/cpu_layout.h"
#include "startd/machine_update.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/element.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/vd_machine.h"

namespace {

using startd::AdapterReading;
using startd::AdapterStanza;
using startd::CpuLayout;

// Writes `text` at `path` under `root`, making its folders.
void put(const std::string& root, const std::string& path, const std::string& text) {
  std::filesystem::path p = std::filesystem::path(root) / path;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string mcmsOf(const CpuLayout& l) {
  std::string out;
  for (const auto& [node, cpus] : l.mcms) {
    out += "[" + std::to_string(node) + ":";
    for (int c : cpus) out += " " + std::to_string(c);
    out += "]";
  }
  return out;
}

TEST(CpuLayoutTest, OneMcmPerNodeOfItsOnlineCpusOrOneOfThemAll) {
  vd_test::TempDir two;
  put(two.path(), "devices/system/cpu/online", "0-3,6\n");
  put(two.path(), "devices/system/node/node1/cpulist", "2-3,6-7\n");  // 7 is offline
  put(two.path(), "devices/system/node/node0/cpulist", "0-1\n");
  put(two.path(), "devices/system/node/possible", "0-1\n");  // not a node
  CpuLayout l = startd::readCpuLayout(two.path());
  EXPECT_EQ(l.online, (std::vector<int>{0, 1, 2, 3, 6}));
  EXPECT_EQ(mcmsOf(l), "[0: 0 1][1: 2 3 6]");

  vd_test::TempDir none;
  put(none.path(), "devices/system/cpu/online", "0-2\n");
  EXPECT_EQ(mcmsOf(startd::readCpuLayout(none.path())), "[0: 0 1 2]");

  vd_test::TempDir missing;
  CpuLayout empty = startd::readCpuLayout(missing.path());
  EXPECT_TRUE(empty.online.empty());
  EXPECT_TRUE(empty.mcms.empty());

  std::unique_ptr<CpuManager, void (*)(CpuManager*)> m(startd::makeCpuManager(l),
                                                       [](CpuManager* c) { vd::freeElement(c); });
  EXPECT_EQ(std::string(string(*m).c_str()), "(5,5)[0-3,6]");
  EXPECT_EQ(m->mcms().count(), 2);
}

TEST(AdapterReadingTest, UpNeedsTheUpFlagAndACarrier) {
  vd_test::TempDir sys;
  put(sys.path(), "class/net/up0/flags", "0x1003\n");
  put(sys.path(), "class/net/up0/carrier", "1\n");
  put(sys.path(), "class/net/down0/flags", "0x1002\n");
  put(sys.path(), "class/net/down0/carrier", "1\n");
  put(sys.path(), "class/net/nocarrier0/flags", "0x1003\n");
  put(sys.path(), "class/net/nocarrier0/carrier", "0\n");
  const struct {
    const char* name;
    bool up;
  } kCases[] = {{"up0", true}, {"down0", false}, {"nocarrier0", false}, {"missing0", false}, {"../up0", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startd::interfaceUp(sys.path(), c.name), c.up);
  }
  // The stanza's address wins; without one the interface's own.
  AdapterStanza given;
  given.adapter_name = "up0";
  given.interface_address = "10.1.1.1";
  AdapterStanza loopback;
  loopback.adapter_name = "lo";
  std::vector<AdapterReading> r = startd::readAdapters({given, loopback}, sys.path());
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].up);
  EXPECT_EQ(r[0].address, "10.1.1.1");
  EXPECT_FALSE(r[1].up);  // no lo in the fake tree
  EXPECT_EQ(r[1].address, "127.0.0.1");
}

// The stanzas a machine names, in its order: a missing one is left out
// and named, and a switch adapter's fabric is the rank of its network
// among every switch stanza of the file.
TEST(AdapterStanzaTest, TheMachinesStanzasWithTheirKindsAndFabricNumbers) {
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  o.machine_extra[2] = "    adapter_stanzas = sw7 nosuch eth sw3 ml\n";
  o.admin_extra =
      "sw7: type = adapter\n    adapter_name = ib1\n    network_type = switch\n    interface_name = node2-ib1\n"
      "    network_id = 7\n    logical_id = 12\n"
      "sw3: type = adapter\n    adapter_name = lo\n    network_type = switch\n    interface_name = node2\n"
      "    interface_address = 127.9.9.9\n    network_id = 3\n"
      "sw5: type = adapter\n    adapter_name = ib9\n    network_type = switch\n    network_id = 5\n"
      "nonet: type = adapter\n    adapter_name = ib8\n    network_type = switch\n"
      "eth: type = adapter\n    adapter_name = eth0\n    network_type = ethernet\n"
      "ml: type = adapter\n    adapter_name = ml0\n    network_type = multilink\n    multilink_list = eth0 eth1\n";
  vd_test::TestCluster cluster(o);
  ASSERT_TRUE(cluster.ok()) << cluster.why();
  ASSERT_EQ(cluster.useAs(2), "");
  std::vector<std::string> missing;
  std::vector<AdapterStanza> stanzas = startd::readAdapterStanzas(vd::currentConfig()->localMachine(), &missing);
  EXPECT_EQ(missing, std::vector<std::string>{"nosuch"});
  ASSERT_EQ(stanzas.size(), 4u);
  EXPECT_EQ(stanzas[0].label, "sw7");
  EXPECT_EQ(stanzas[0].fabric, 2);  // networks 3, 5, 7
  EXPECT_EQ(stanzas[0].logical_id, 12);
  EXPECT_EQ(stanzas[2].fabric, 0);
  EXPECT_EQ(stanzas[1].fabric, -1);  // no switch adapter

  AdapterReading up{true, "127.9.9.9"}, down{false, ""};
  auto text = [](VdAdapter* a) {
    std::string t = a->displayText().c_str();
    vd::freeElement(a);
    return t;
  };
  EXPECT_EQ(text(startd::makeAdapter(stanzas[2], up)), "lo(switch,node2,127.9.9.9,READY,3,0,0/0)");
  EXPECT_EQ(text(startd::makeAdapter(stanzas[0], down)), "ib1(switch,node2-ib1,,NOT_READY,7,12,0/0)");
  EXPECT_EQ(text(startd::makeAdapter(stanzas[1], up)), "eth0(ethernet,,127.9.9.9,READY)");
  EXPECT_EQ(text(startd::makeAdapter(stanzas[3], down)), "ml0(multilink,,,NOT_READY,eth0:eth1)");
  VdAdapter* sw = startd::makeAdapter(stanzas[2], down);
  auto* s = dynamic_cast<VdSwitchAdapter*>(sw);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->connectionStates().size(), 1);
  EXPECT_FALSE(s->usable());
  vd::freeElement(sw);
  vd::clearConfig();
  unsetenv("VANDL_CONFIG");
  unsetenv("VANDL_HOSTNAME");
}

// The record: resource-set type RSET_NONE, the large page size in bytes
// (its real memory in MB), the adapters and the CPU manager.
TEST(MachineRecordTest, TheRecordCarriesTheHardwareAsRead) {
  startd::UpdateInputs in;
  in.name = "node2";
  in.readings.hugePageSizeKb = 2048;
  in.readings.hugePagesTotal = 512;
  in.readings.hugePagesFree = 100;
  AdapterStanza eth;
  eth.adapter_name = "eth0";
  eth.network_type = "ethernet";
  in.adapterStanzas = {eth};
  in.adapterReadings = {AdapterReading{true, "10.0.0.2"}};
  in.cpus.online = {0, 1};
  in.cpus.mcms = {{0, {0, 1}}};
  std::unique_ptr<VdMachine, void (*)(VdMachine*)> m(startd::buildMachineRecord(in),
                                                     [](VdMachine* x) { vd::freeElement(x); });
  EXPECT_STREQ(vd::rsetTypeName(m->word(VdMachine::kRsetSupport)), "RSET_NONE");
  EXPECT_EQ(m->largePageSize(), 2048LL * 1024);
  EXPECT_EQ(m->largePageCount(), 512);
  EXPECT_EQ(m->largePageFree(), 100);
  EXPECT_EQ(m->largePageRealMemory(), 1024);
  ASSERT_EQ(m->adapters().count(), 1);
  UiLink<VdAdapter>* at = nullptr;
  EXPECT_EQ(std::string(m->adapters().list().next(at)->displayText().c_str()), "eth0(ethernet,,10.0.0.2,READY)");
  ASSERT_NE(m->cpuManager(), nullptr);
  EXPECT_EQ(m->cpuManager()->mcms().count(), 1);
}

}  // namespace
