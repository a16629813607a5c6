// The rules of vdq -s over consumable resources, adapters, switch fabrics
// and reservations, in process over library objects: the tallies of a
// step's adapter requirements, what an adapter offers, the adapter and
// connectivity records of a machine, the resource counts and the
// reservation tests, each as a table of cases; then reports of whole
// steps that only scripted adapters reach.
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/analysis/adapter_checks.h"
#include "commands/analysis/analysis.h"
#include "commands/analysis/adapter_records.h"
#include "commands/analysis/analysis_reports.h"
#include "commands/analysis/analysis_tables.h"
#include "commands/analysis/cluster_resources.h"
#include "commands/analysis/fabric_connectivity.h"
#include "commands/analysis/reservation_checks.h"
#include "commands/analysis/resource_requirements.h"
#include "commands/tests/printed_text.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/parse/jcf_values.h"

namespace {

using vd_test::printed;

// The defaults give a usable adapter: one live connection and four windows, none in use. Many
// tests fill the fields by position, as in {"sn1", "switch", 1, {1}, 2}, so their order must not
// change.
struct SwitchSpec {
  std::string name = "sn0";
  std::string network = "switch";
  int fabric = 0;
  // One connection state per entry, 1 for live and 0 for dead; {0} makes an adapter that exists
  // but cannot be used.
  std::vector<int> connections = {1};
  int windows = 4;
  int in_use = 0;
  bool exclusive = false;
  int rcxt_total = 0;
  int rcxt_free = 0;
};

// Returns a new adapter that the caller appends to a machine or to an aggregate's members.
VdSwitchAdapter* switchAdapter(const SwitchSpec& s) {
  auto* a = new VdSwitchAdapter();
  a->adapterName() = s.name.c_str();
  a->networkType() = s.network.c_str();
  a->fabricNumber(s.fabric);
  for (int c : s.connections) a->connectionStates().insert(c);
  // The window ids must be added before the first in_use of them are taken: with 4 windows and 1
  // in use, ids 1 to 3 stay free.
  for (int w = 0; w < s.windows; ++w) a->windowIds().addWindow(w);
  for (int w = 0; w < s.in_use; ++w) a->windowIds().use(0, w);
  if (s.exclusive) a->setExclusive(0, 1);
  a->rcxtBlocks(s.rcxt_total);
  a->freeRcxtBlocks(s.rcxt_free);
  return a;
}

// A non-empty `multilink` makes the adapter a multilink one; "aggregate" as the network makes it a
// holder for switch adapters, which the tests append to its members.
VdAdapter* plainAdapter(const std::string& name, const std::string& network, bool up = true,
                        const std::vector<std::string>& multilink = {}) {
  auto* a = new VdAdapter();
  a->adapterName() = name.c_str();
  a->networkType() = network.c_str();
  a->setState(up ? VdAdapter::kUp : VdAdapter::kDown);
  for (const std::string& m : multilink) a->multilinkList().insert(m.c_str());
  return a;
}

// An analysis over machines made here: their records built as the driver
// builds them, every machine in the host list.
class Cluster {
 public:
  ~Cluster() {
    for (VdMachine* m : machines_) vd::freeElement(m);
  }
  // Makes a machine with its data and info records and files them at the next index, so record(i)
  // is the i-th machine made. The unique_ptr vectors own the records; cluster_all_machines holds
  // plain pointers, which stay valid because moving a unique_ptr does not move its object.
  VdMachine* machine(const std::string& name) {
    auto* m = new VdMachine(string(name.c_str()));
    machines_.push_back(m);
    auto data = std::make_unique<VDQ_MACH_DATA>();
    data->cluster_index = static_cast<int>(a.machine_data.size());
    data->machine = m;
    auto rec = std::make_unique<VDQ_MACH_INFO>();
    rec->index = data->cluster_index;
    rec->data = data.get();
    a.cluster_all_machines.push_back(rec.get());
    a.machine_data.push_back(std::move(data));
    a.cluster_records.push_back(std::move(rec));
    return m;
  }
  // Call this once the adapters and resources are attached, since the records the tests read are
  // filled from the machines here. The cluster lists come last, as they are drawn from the machine
  // records.
  void build() {
    BuildMachineRecords(a);
    resolveHostList(a);
    BuildClusterLists(a);
  }
  VDQ_MACH_INFO* record(size_t i) { return a.cluster_all_machines[i]; }

  // Public, so that a test can set inputs such as schedule_by_resources_list before build and pass
  // the analysis to the functions under test.
  StepAnalysis a;

 private:
  std::vector<VdMachine*> machines_;
};

// In the cases below subsystem 1 is a US requirement and 0 an IP one, and sharing 2 means not
// shared. `rcxt` is the number of blocks for each instance, not for the whole requirement.
std::unique_ptr<VDQ_ADAPTER_REQ> requirement(const std::string& name, int subsystem, int sharing, int level,
                                             int instances, int rcxt = 0) {
  auto r = std::make_unique<VDQ_ADAPTER_REQ>();
  r->name = name;
  r->subsystem = subsystem;
  r->sharing = sharing;
  r->comm_level = level;
  r->req_instances = instances;
  r->rcxt_blocks = rcxt;
  return r;
}

TEST(AnalysisAdapterTallies, EachRequirementCountsWhereItBelongs) {
  Cluster c;
  c.machine("m1")->adapters().append(plainAdapter("ml0", "multi", true, {"en0", "en1"}));
  c.machine("m2")->adapters().append(switchAdapter({}));
  c.build();
  struct Case {
    const char* what;
    std::vector<std::unique_ptr<VDQ_ADAPTER_REQ>> reqs;
    int index;  // of us_instances, -1: none
    int count;
    int ip, striped_ip, rcxt;
  };
  std::vector<Case> cases;
  // A case owns its requirements through unique_ptr and cannot be copied, which rules out an
  // initializer list for the vector; `add` moves each case in instead.
  auto add = [&](const char* what, std::unique_ptr<VDQ_ADAPTER_REQ> r, int index, int count, int ip, int striped,
                 int rcxt) {
    Case k{what, {}, index, count, ip, striped, rcxt};
    k.reqs.push_back(std::move(r));
    cases.push_back(std::move(k));
  };
  // The last of the twelve counters gets the 2 instances, and 2 instances of 3 blocks give 6 rCxt
  // blocks.
  add("sn_all US not shared high, 2 instances", requirement("sn_all", 1, 2, 2, 2, 3), 11, 2, 0, 0, 6);
  add("comm_level 5 counts as low", requirement("css0", 1, 0, 5, 1), 0, 1, 0, 0, 0);
  // Four instances are asked for, yet no counter rises; the requirement shows only as one IP need.
  add("a multilink requirement adds no instances", requirement("multi", 0, 2, 0, 4), -1, 0, 1, 0, 0);
  add("instances=max counts as one", requirement("switch", 1, 0, 1, vd::kInstancesMax), 1, 1, 0, 0, 0);
  add("a striped IP requirement", requirement("csss", 0, 2, 0, 1), -1, 0, 0, 1, 0);
  for (Case& k : cases) {
    // Step and tallies are new for each case, because the counts add up over the requirements of a
    // step. The requirements are moved out, so a case can be run only once.
    VDQ_STEP step;
    for (auto& r : k.reqs) step.adapter_reqs.push_back(std::move(r));
    REQ_SW_ADAPTER_INFO info;
    ASSERT_EQ(ComputeSwitchRequirements(c.a, &step, &info), 0) << k.what;
    // All twelve counters are compared, so an instance counted in a wrong place fails as well as a
    // missing one.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(info.us_instances[i], i == k.index ? k.count : 0) << k.what << " at " << i;
    EXPECT_EQ(info.ip_required, k.ip) << k.what;
    EXPECT_EQ(info.striped_ip_required, k.striped_ip) << k.what;
    EXPECT_EQ(info.rcxt_total, k.rcxt) << k.what;
  }

  // sn_all: the same counts in the non-striped and the striped request.
  VDQ_STEP step;
  step.adapter_reqs.push_back(requirement("sn_all", 1, 2, 2, 2, 3));
  REQ_SW_ADAPTER_INFO info;
  ComputeSwitchRequirements(c.a, &step, &info);
  REQ_SW_ADAPTER plain, striped;
  ComputeNonStripedAdapterRequirements(&info, &plain);
  ComputeStripedAdapterRequirements(&info, &striped);
  for (const REQ_SW_ADAPTER* r : {&plain, &striped}) {
    // Index 2 is the comm_level of the requirement. Both requests hold the 2 instances, while the
    // 6 blocks appear in the non-striped one alone.
    EXPECT_EQ(r->not_shared_instances[2], 2);
    EXPECT_EQ(r->total_instances, 2);
  }
  EXPECT_EQ(plain.rcxt_total, 6);
  EXPECT_EQ(striped.rcxt_total, 0);
  EXPECT_EQ(StepHasStripedAdapterReq(&info), 1);

  // Counts that would overflow an int hold at its largest value.
  VDQ_STEP big;
  // The first requirement overflows in the product of instances and blocks; its INT_MAX - 1
  // instances still fit. The second then overflows the sum of the instances.
  big.adapter_reqs.push_back(requirement("switch", 1, 0, 0, INT_MAX - 1, INT_MAX));
  big.adapter_reqs.push_back(requirement("switch", 1, 0, 0, INT_MAX - 1, 1));
  REQ_SW_ADAPTER_INFO held;
  ComputeSwitchRequirements(c.a, &big, &held);
  EXPECT_EQ(held.us_instances[0], INT_MAX);
  EXPECT_EQ(held.rcxt_total, INT_MAX);
}

TEST(AnalysisAdapterOffers, WindowsAndRcxtBlocksByUseAndSharing) {
  struct Case {
    const char* what;
    SwitchSpec adapter;
    bool not_shared;
    int windows;  // tasks of 1 instance
    int memory;   // tasks of 2 rCxt blocks, on a cluster with aggregates
  };
  // Four windows, none in use, and 8 of 8 rCxt blocks free. The other adapters are copies of this
  // one with a single change each, so a differing result comes from that change.
  SwitchSpec free_one{"sn0", "switch", 0, {1}, 4, 0, false, 8, 8};
  SwitchSpec exclusive = free_one;
  exclusive.exclusive = true;
  SwitchSpec busy = free_one;
  busy.in_use = 1;
  SwitchSpec dead = free_one;
  dead.connections = {0};
  // Windows: 4 free ones serve 4 tasks, and one in use leaves 3. Memory: 8 free blocks at 2 per
  // task serve 4 tasks. A requirement that is not shared gets nothing from an adapter with a
  // window in use, and exclusive use or a dead connection gives 0 throughout.
  const std::vector<Case> cases = {
      {"free, shared", free_one, false, 4, 4},
      {"free, not shared", free_one, true, 4, 4},
      {"in exclusive use", exclusive, false, 0, 0},
      {"windows in use, shared", busy, false, 3, 4},
      {"windows in use, not shared", busy, true, 0, 0},
      {"unusable", dead, false, 0, 0},
  };
  for (const Case& k : cases) {
    // Each adapter is tried twice, directly on the machine and as a member of an aggregate; the
    // aggregate alone is what turns is_cs2a_quillon on.
    for (bool quillon : {false, true}) {
      Cluster c;
      VdMachine* m = c.machine("m1");
      if (quillon) {
        VdAdapter* aggregate = plainAdapter("agg0", "aggregate");
        aggregate->members().append(switchAdapter(k.adapter));
        m->adapters().append(aggregate);
      } else {
        m->adapters().append(switchAdapter(k.adapter));
      }
      c.build();
      ASSERT_EQ(c.a.is_cs2a_quillon, quillon ? 1 : 0);
      // An unusable adapter has no live connection: the fabric keeps it
      // only through its static connectivity.
      if (k.adapter.connections[0] == 0) {
        EXPECT_EQ(c.a.cluster_swf_count, 1) << k.what;
        EXPECT_EQ(MachineIsConnectedToFabric(c.record(0), 0), 0) << k.what;
      }
      // The request for one task: a single instance at level 0, placed in the shared or the not
      // shared array, plus 2 rCxt blocks and one IP need.
      REQ_SW_ADAPTER req;
      (k.not_shared ? req.not_shared_instances : req.shared_instances)[0] = 1;
      req.total_instances = 1;
      req.rcxt_total = 2;
      req.ip_required = 1;
      req.ip_not_shared = k.not_shared ? 1 : 0;
      EXPECT_EQ(TaskCountUserSpaceWindows(c.a, c.record(0), &req, 0), k.windows) << k.what;
      // Without aggregates the blocks set no limit, which the function reports as INT_MAX.
      EXPECT_EQ(TaskCountUserSpaceMemory(c.a, c.record(0), &req, nullptr, 0), quillon ? k.memory : INT_MAX) << k.what;
      // IP is expected for the free adapter in both modes and for the busy one when shared; the
      // exclusive, the unusable and the busy not shared cases refuse it.
      bool ip = k.windows > 0 || (!k.not_shared && k.adapter.in_use > 0);
      EXPECT_EQ(MachineCanMeetNonUserSpaceSwitchRequirement(c.a, c.record(0), &req, 0), ip ? 1 : 0) << k.what;
    }
  }
}

TEST(AnalysisAdapterRecords, FabricsDuplicatesAndAggregateMembers) {
  Cluster c;
  VdMachine* one = c.machine("one");
  one->adapters().append(switchAdapter({"sn1", "switch", 1, {1}, 2}));
  VdMachine* other = c.machine("other");
  other->adapters().append(switchAdapter({"sn0", "switch", 0, {1}, 2}));
  other->adapters().append(switchAdapter({"sn0", "switch", 0, {1}, 9}));     // a duplicate name
  other->adapters().append(switchAdapter({"snx", "switch", -1, {1}, 2}));    // outside the numbering
  other->adapters().append(switchAdapter({"sny", "switch", 0, {1, 1, 1}, 2}));  // more connections than fabrics
  other->adapters().append(plainAdapter("en0", "ethernet"));
  other->adapters().append(plainAdapter("ml0", "multi", true, {"en0"}));
  c.build();
  ASSERT_EQ(c.a.cluster_swf_count, 3);  // sny's three connections
  // Fabric 1 only: no list for fabric 0.
  const auto& lists = c.record(0)->data->adapters.switch_adapters;
  // There is one list for each fabric of the cluster, even though this machine has an adapter on
  // fabric 1 only; a fabric it lacks gives an empty list.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(lists[0].empty());
  ASSERT_EQ(lists[1].size(), 1u);
  EXPECT_EQ(lists[1][0].adapter_name, "sn1");
  const auto& theirs = c.record(1)->data->adapters.switch_adapters;
  // Four switch adapters of this machine come down to two here: the second "sn0" is dropped as a
  // duplicate and "snx" because its fabric number is -1.
  ASSERT_EQ(theirs[0].size(), 2u);
  // The duplicate has 9 windows, so the value 2 shows which of the two was kept.
  EXPECT_EQ(theirs[0][0].total_windows, 2);  // the first sn0 kept
  EXPECT_EQ(theirs[0][1].adapter_name, "sny");
  EXPECT_EQ(c.record(1)->data->adapters.multilink_adapters.size(), 1u);
  // Every adapter without a multilink list is a plain one, a switch
  // adapter too.
  std::vector<std::string> plain;
  for (const MACH_ADAPTER& r : c.record(1)->data->adapters.non_switch_adapters) plain.push_back(r.adapter_name);
  // This list is not filtered as the fabric lists are: the repeated "sn0" and "snx" are both in
  // it, and only "ml0" is left out.
  EXPECT_EQ(plain, (std::vector<std::string>{"sn0", "sn0", "snx", "sny", "en0"}));
  // Four fixed names come first, then the network type once and the adapter names in machine
  // order. "snx", which is on no fabric list, gives no name.
  EXPECT_EQ(c.a.cluster_switch_req_names,
            (std::vector<std::string>{"css0", "csss", "sn_single", "sn_all", "switch", "sn1", "sn0", "sny"}));
  // The network type comes before the adapter's own name here too.
  EXPECT_EQ(c.a.cluster_multilink_req_names, (std::vector<std::string>{"multi", "ml0"}));
  EXPECT_EQ(IsAStripedRequirement("sn_all"), 1);

  // Aggregates: only their members count, and the names are network types.
  Cluster q;
  VdMachine* m = q.machine("q1");
  VdAdapter* aggregate = plainAdapter("agg0", "aggregate");
  aggregate->members().append(switchAdapter({"m0", "sw_a", 0, {1}, 2, 0, false, 4, 4}));
  aggregate->members().append(switchAdapter({"m1", "sw_b", 1, {1}, 2, 0, false, 4, 4}));
  m->adapters().append(aggregate);
  // This adapter is outside the aggregate, so neither it nor its network "sw_c" may show up in the
  // results below.
  m->adapters().append(switchAdapter({"loose", "sw_c", 0, {1}, 2}));
  q.build();
  ASSERT_EQ(q.a.is_cs2a_quillon, 1);
  // The members' fabric numbers 0 and 1 make two fabrics.
  ASSERT_EQ(q.a.cluster_swf_count, 2);
  const auto& ql = q.record(0)->data->adapters.switch_adapters;
  ASSERT_EQ(ql[0].size(), 1u);
  EXPECT_EQ(ql[0][0].adapter_name, "m0");
  // Unlike the cluster above, the names of the adapters themselves, "m0" and "m1", are not
  // accepted as requirement names.
  EXPECT_EQ(q.a.cluster_switch_req_names,
            (std::vector<std::string>{"css0", "csss", "sn_single", "sn_all", "sw_a", "sw_b"}));
  EXPECT_EQ(getSwitchAdapterType(q.record(0)), vd::kAdapterRcxt);
}

TEST(AnalysisConnectivity, LiveStaticAndTheClusterOr) {
  Cluster c;
  // Both connections are dead, so this machine has no live fabric, but its static connectivity
  // still marks fabric 2, the adapter's own number.
  c.machine("down2")->adapters().append(switchAdapter({"sn2", "switch", 2, {0, 0}, 2}));
  c.machine("four")->adapters().append(switchAdapter({"sn0", "switch", 0, {1, 0, 0, 0}, 2}));
  c.machine("zero")->adapters().append(switchAdapter({"sn0", "switch", 0, {1}, 2}));
  c.build();
  // Three entries, because fabric number 2 needs positions 0 to 2. The machine "four" has four
  // entries from its four connection states, although only the first is live.
  EXPECT_EQ(VDQDS_MachineConnectivity(c.a, c.record(0)->machine()), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(VDQDS_MachineStaticConnectivity(c.a, c.record(0)->machine()), (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(VDQDS_MachineConnectivity(c.a, c.record(1)->machine()), (std::vector<int>{1, 0, 0, 0}));
  // The cluster takes the longest of its machines' vectors, here the 4 entries of "four".
  EXPECT_EQ(c.a.cluster_swf_count, 4);
  EXPECT_EQ(c.a.effective_swf_count, 4);
  // The static vectors are joined position by position: fabric 0 comes from "four" and "zero",
  // fabric 2 from "down2" despite its dead connections.
  EXPECT_EQ(c.a.global_static_machine_connectivity, (std::vector<int>{1, 0, 1, 0}));
  ASSERT_EQ(c.a.fabricn_hostlist_machines.size(), 4u);
  ASSERT_EQ(c.a.fabricn_hostlist_machines[0].size(), 2u);
  // The index is the position within this fabric's list, not within the cluster: the entry
  // numbered 1 is the machine of cluster record 2.
  EXPECT_EQ(c.a.fabricn_hostlist_machines[0][1]->index, 1);
  EXPECT_EQ(c.a.fabricn_hostlist_machines[0][1]->machine(), c.record(2)->machine());
  // Only live connections put a machine on a fabric's list, so "down2" is missing from fabric 2.
  EXPECT_TRUE(c.a.fabricn_hostlist_machines[2].empty());
  // A fabric beyond the machine's own vector counts as not connected, while a negative number is
  // an error and gives -1.
  EXPECT_EQ(MachineIsConnectedToFabric(c.record(2), 3), 0);
  EXPECT_EQ(MachineIsConnectedToFabric(c.record(2), -1), -1);

  StepAnalysis a;
  // The second vector is longer: the stored one must grow to 3 entries and keep the 1 already set
  // at fabric 0.
  Update_global_static_machine_connectivity(a, {1, 0});
  Update_global_static_machine_connectivity(a, {0, 0, 1});
  EXPECT_EQ(a.global_static_machine_connectivity, (std::vector<int>{1, 0, 1}));
}

TEST(AnalysisConsumables, CountsAgainstWhatTheMachinesHave) {
  Cluster c;
  // Set before build, since a machine's records take up only the resources named here; "Unlisted"
  // therefore never reaches them.
  c.a.schedule_by_resources_list = {"ConsumableCpus", "Scratch", "Licence"};
  for (int i = 0; i < 4; ++i) {
    VdMachine* m = c.machine("m" + std::to_string(i));
    // Spelled in lower case on purpose to match "ConsumableCpus" without regard to case. With 2 of
    // 4 in use each machine offers 2.
    auto* cpus = new VdResource(string("consumablecpus"), 4);
    cpus->setInUse(2ULL);
    m->resources().append(cpus);
    // The machines hold 6, 1, 1 and 1, a total of 9. In use is 3 of 1 on m1, which counts as 0
    // available rather than -2, so 8 remain.
    auto* scratch = new VdResource(string("Scratch"), i == 0 ? 6 : 1);
    if (i == 1) scratch->setInUse(3ULL);  // over-committed: offers 0
    m->resources().append(scratch);
    m->resources().append(new VdResource(string("Unlisted"), 100));
  }
  c.build();
  ASSERT_EQ(c.record(0)->data->consumables.size(), 2u);
  EXPECT_EQ(c.record(1)->data->consumables[1].available, 0);
  VDQ_STEP step;
  step.host = "qd";
  // Runs a check that must fail and returns the text it printed.
  auto check = [&](const std::string& name, long double amount, int minimum) {
    RequiredList reqs = {{name, amount}};
    return printed([&] { EXPECT_EQ(BasicMachineResRequirementCheck(c.a, &step, &reqs, minimum), 1); });
  };
  RequiredList two = {{"ConsumableCpus", 2}};
  // The minimum of 100 tasks is not multiplied in for CPUs: one task's 2 are compared with the
  // best single machine, which has 2 available. Asking 3 fails although the total is 4.
  EXPECT_EQ(BasicMachineResRequirementCheck(c.a, &step, &two, 100), 0) << "the largest machine alone";
  EXPECT_NE(check("ConsumableCpus", 3, 1).find("The maximum values of consumable resource \"ConsumableCpus\" on all "
                                               "machines: Total = 4; Available = 2\n"),
            std::string::npos);
  // Scratch: 6 on m0 and 0 + 1 + 1 elsewhere: 8 in all.
  RequiredList scratch = {{"Scratch", 2}};
  // Scratch is summed over the machines instead: 2 for each of 4 tasks is exactly the 8 available.
  EXPECT_EQ(BasicMachineResRequirementCheck(c.a, &step, &scratch, 4), 0);
  // 2.5 for each of 4 tasks is 10, more than 8. The message prints the amount as 2, but the
  // comparison uses the fraction; with 2 the check would pass.
  EXPECT_NE(check("Scratch", 2.5, 4).find("Resource requirement per task = 2; Minimum number of tasks = 4\n"
                                          "Current status of consumable resource \"Scratch\" on all machines: Total = "
                                          "9; Available = 8\n"),
            std::string::npos);
  // Each machine has 100 of it, but a resource that is not in the schedule list is reported as not
  // configured.
  EXPECT_NE(check("Unlisted", 1, 1).find("No machine in this Vandrel cluster is configured"), std::string::npos);

  // 2 per task for 3 tasks against 5 and 6 available.
  for (long long available : {5LL, 6LL}) {
    // The requirement is 2 * 3 = 6, so 5 available fails and 6, the exact amount, passes. The name
    // differs in case here as well.
    c.a.cluster_floating_resources = {{"Licence", 6, static_cast<long double>(available)}};
    RequiredList licence = {{"licence", 2}};
    int r = 0;
    std::string out = printed([&] { r = FloatingResRequirementCheck(c.a, &step, &licence, 3); });
    EXPECT_EQ(r, available == 5 ? 1 : 0) << out;
  }

  struct Count {
    const char* what;
    RequiredList reqs;
    ConsumableList have;
    long long tasks;
  };
  // Only whole tasks count: 10 / 3 gives 3. With several requirements the scarcest resource
  // decides, and with none there is no limit, shown as LLONG_MAX.
  const std::vector<Count> counts = {
      {"10 of 3", {{"a", 3}}, {{"a", 10, 10}}, 3},
      {"the least of 3 and 5", {{"a", 3}, {"b", 1}}, {{"a", 10, 10}, {"b", 5, 5}}, 3},
      {"a lacking resource", {{"c", 1}}, {{"a", 10, 10}}, 0},
      {"no requirement", {}, {{"a", 10, 10}}, LLONG_MAX},
  };
  for (const Count& k : counts) EXPECT_EQ(TaskCountMachineConsumRes(&k.reqs, &k.have), k.tasks) << k.what;

  // A node of 2 initiators asking 1 each of 1 available.
  VDQ_NODE node;
  node.initiators = 2;
  RequiredList one = {{"Scratch", 1}};
  LineList lines;
  // The two initiators need 2 * 1 = 2 and m2 has 1. The reason is added to `lines` for the caller
  // rather than printed.
  EXPECT_EQ(MachineResRequirementCheck(&step, &node, c.record(2)->machine(), &one, &c.record(2)->data->consumables,
                                       lines),
            0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "m2 : Consumable resource limits of \"Scratch\" exceeded. Total = 1; Available = 1; Required = "
                      "(2)*(1).\n");
}

TEST(AnalysisReservations, TheFirstActiveAndWaitingReservationsDecide) {
  Cluster c;
  VdMachine* m = c.machine("m1");
  c.build();
  // Read once, so that the reservations' start times keep exact distances from each other.
  time_t now = time(nullptr);
  std::vector<Reservation*> made;
  auto reservation = [&](const std::string& id, int state, time_t start, int minutes, const std::string& owner) {
    auto* r = new Reservation();
    r->id() = id.c_str();
    r->setState(state);
    r->setStartTime(start);
    r->setDuration(minutes);
    r->owner() = owner.c_str();
    r->groups().insert("staff");
    made.push_back(r);
    return r;
  };
  AnalysisInputs in;
  // It began 60 seconds ago and lasts 61 minutes, which leaves 60 minutes, or 3600 seconds, for a
  // step bound to it.
  in.reservations = {reservation("h.1.r", RESERVATION_ACTIVE, now - 60, 61, "bob"),
                     reservation("h.2.r", RESERVATION_WAITING, now + 1800, 60, "bob"),
                     reservation("h.3.r", RESERVATION_WAITING, now + 60, 60, "bob"),
                     reservation("h.4.r", RESERVATION_ACTIVE_SHARED, now - 60, 60, "bob")};
  BuildReservationTable(c.a, in);
  for (Reservation* r : made) vd::freeElement(r);  // the table holds copies
  // The order of these inserts matters: h.2.r is the first waiting reservation on the machine
  // although h.3.r starts sooner. h.4.r is never put on the machine.
  m->get_reservation_list().insert("h.2.r");
  m->get_reservation_list().insert("h.1.r");
  m->get_reservation_list().insert("h.3.r");

  VDQ_JOB job;
  job.owner = "alice";
  VDQ_STEP step;
  step.job = &job;
  step.limits = std::make_unique<VDQ_LIMITS>();
  // t1, t2 and t3 are the expected results of the three reservation tests, 1 for a pass.
  struct Case {
    const char* what;
    std::string bound;
    long long hard;
    int t1, t2, t3;
  };
  // Test 2 compares the hard limit with the 3600 seconds left in h.1.r: 1200 fits, 7200 does not.
  // Test 3 compares it with the 1800 seconds until h.2.r starts. A limit of -1 means unlimited and
  // fails both.
  const std::vector<Case> cases = {
      {"unbound: held by the active one", "", 600, 0, 1, 1},
      {"bound elsewhere", "h.9.r", 600, 0, 1, 1},
      {"bound, 20 minutes in 60 left", "h.1.r", 1200, 1, 1, 1},
      {"bound, 2 hours in 60 left", "h.1.r", 7200, 1, 0, 0},
      {"bound, no limit", "h.1.r", -1, 1, 0, 0},
  };
  for (const Case& k : cases) {
    step.reservation_id = k.bound;
    step.limits->wall_clock_hard = k.hard;
    std::string line;
    EXPECT_EQ(MachinesReservationTest1(c.a, c.record(0), &step, &line), k.t1) << k.what;
    EXPECT_EQ(MachinesReservationTest2(c.a, c.record(0), &step, &line), k.t2) << k.what;
    EXPECT_EQ(MachinesReservationTest3(c.a, c.record(0), &step, &line), k.t3) << k.what;
  }
  // The loop above leaves the step bound to h.1.r, so the binding is cleared before the message
  // for an unbound step is checked.
  step.reservation_id = "";
  std::string line;
  MachinesReservationTest1(c.a, c.record(0), &step, &line);
  EXPECT_EQ(line, "m1 : Machine has an active not shared reservation (h.1.r). Job step has no reservation.\n");
  // The first waiting one (in 30 minutes) decides, not the later-listed
  // one starting in a minute.
  step.limits->wall_clock_hard = 1200;
  // 1200 seconds end before h.2.r starts in 1800, though not before h.3.r starts in 60; 3600
  // seconds run into h.2.r, which the message names.
  EXPECT_EQ(MachinesReservationTest3(c.a, c.record(0), &step, &line), 1);
  step.limits->wall_clock_hard = 3600;
  EXPECT_EQ(MachinesReservationTest3(c.a, c.record(0), &step, &line), 0);
  EXPECT_EQ(line, "m1 : Machine has a waiting reservation (h.2.r) that is incompatible with this job step.\n");
  // With this switch on, the same 7200 seconds that failed test 2 in the table are accepted.
  c.a.vdqds_reservation_can_be_exceeded = 1;
  step.reservation_id = "h.1.r";
  step.limits->wall_clock_hard = 7200;
  EXPECT_EQ(MachinesReservationTest2(c.a, c.record(0), &step, &line), 1);

  struct Ask {
    const char* what;
    std::string requested, bound, owner, group;
    std::string text;  // "" passes
  };
  // Every reservation is owned by bob and lists the group "staff", so alice gets in through her
  // group or not at all. A step already bound is judged by the reservation's state instead.
  const std::vector<Ask> asks = {
      {"MAKERES", "MAKERES", "", "alice", "", "This reservation can not be made at the present time."},
      {"an unknown request", "h.8.r", "", "alice", "", "h.8.r. This reservation is not known"},
      {"not allowed", "h.1.r", "", "alice", "users", "However, the owner of this job step (alice) is not allowed"},
      {"a listed group admits the owner", "h.1.r", "", "alice", "staff", ""},
      {"bound to a waiting one", "", "h.2.r", "alice", "", "state of this reservation is: WAITING."},
      {"bound to an active one", "", "h.1.r", "alice", "", ""},
  };
  for (const Ask& k : asks) {
    // Both ids are set for each case, so a request or binding from the case before cannot decide
    // this one.
    step.requested_reservation_id = k.requested;
    step.reservation_id = k.bound;
    job.owner = k.owner;
    step.group = k.group;
    int r = 0;
    std::string out = printed([&] { r = BasicReservationCheck(c.a, &step); });
    EXPECT_EQ(r, k.text.empty() ? 0 : 1) << k.what << out;
    if (!k.text.empty()) {
      EXPECT_NE(out.find(k.text), std::string::npos) << k.what << out;
    }
  }
}

}  // namespace
