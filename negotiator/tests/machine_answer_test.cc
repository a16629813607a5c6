// The machine query's answer in-process: what answerMachine copies of a
// machine daemon's report (every kind of adapter with every field, the CPU
// manager), the configured words, the report times as wall-clock seconds,
// and the reservations that name the machine in their order.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "negotiator/cm_model.h"
#include "tests/support/test_cluster.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/adapter.h"
#include "vdapi/model/cpu_manager.h"
#include "vdapi/model/element.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/vd_machine.h"

namespace {

using cm::MachineRecord;

// The test owns the machine that answerMachine returns, and gives it back through vd::freeElement
// instead of a plain delete. A null answer is never passed here, since unique_ptr skips its
// deleter then.
struct Freed {
  void operator()(VdMachine* m) const { vd::freeElement(m); }
};
using Answer = std::unique_ptr<VdMachine, Freed>;

// Builds a switch adapter whose numbers differ from one another, so a field copied into the wrong
// place shows. Of its windows 0 to 3, window 0 is in use and window 3 is bad, which leaves 1 and 2
// free.
VdSwitchAdapter* switchAdapter(const char* name, long long network, int lid, int fabric, bool up) {
  auto* sw = new VdSwitchAdapter();
  sw->adapterName() = name;
  sw->networkType() = "switch";
  sw->interfaceName() = "node2";
  sw->interfaceAddress() = "10.0.0.2";
  sw->networkId(network);
  sw->lid(lid);
  sw->fabricNumber(fabric);
  // Two connections, of which the second is always down: an adapter built as up has the states 1
  // and 0, and must still count as up.
  sw->connectionStates().insert(up ? 1 : 0);
  sw->connectionStates().insert(0);
  for (int w = 0; w < 4; ++w) sw->windowIds().addWindow(w);
  sw->windowIds().use(0, 0);
  sw->windowIds().markBad(3);
  sw->setExclusive(0, 1);
  sw->rcxtBlocks(16);
  sw->freeRcxtBlocks(9);
  sw->setState(up ? VdAdapter::kUp : VdAdapter::kDown);
  return sw;
}

// Works on the process-wide cm::model() with no daemon running. SetUp fills it from a written
// configuration, report and reservation add by hand what daemons would have sent, under the
// exclusive lock, and answer builds the reply under the shared one.
class MachineAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(3);
    o.machine_extra[2] = "    master_node_exclusive = true\n";
    cluster_ = std::make_unique<vd_test::TestCluster>(o);
    ASSERT_TRUE(cluster_->ok()) << cluster_->why();
    // Has to come before rebuildConfigured, which takes the machines from the configuration this
    // process has loaded.
    ASSERT_EQ(cluster_->useAs(1), "");
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().reservations.clear();
    cm::model().rebuildConfigured();
  }
  // The model outlives the fixture, so reservations and reports are taken out here; clearing
  // startd also gives back the reference that report took.
  void TearDown() override {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::model().reservations.clear();
    for (MachineRecord& r : cm::model().machines()) r.startd = nullptr;
  }
  // node2's report, as its machine daemon sent it.
  void report(VdMachine* m) {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    MachineRecord* r = cm::model().find("node2");
    ASSERT_NE(r, nullptr);
    // The machine counts its references, so the shared pointer holds one of them and its deleter
    // releases that one instead of deleting the object. Both calls use the same label.
    m->get_ref("answer test");
    r->startd = std::shared_ptr<VdMachine>(m, [](VdMachine* x) { x->rel_ref("answer test"); });
    r->startd_time = cm::now();
    // A fixed wall-clock time beside the running clock's value. The queue daemon's lies 42 seconds
    // later, so the two cannot be mixed up unnoticed.
    r->startd_wall = 1798000000;
    r->schedd_reported = true;
    r->schedd_time = cm::now();
    r->schedd_wall = 1798000042;
    r->schedd_figures.assign(VdMachine::kScheddFigures, 0);
  }
  // The lock ends with this function, so the tests read the answer without holding it. The check
  // is an EXPECT because an ASSERT cannot be used in a function that returns a value; an unknown
  // name gives a null answer.
  Answer answer(const char* name) {
    std::shared_lock<std::shared_mutex> g(cm::model().lock);
    MachineRecord* r = cm::model().find(name);
    EXPECT_NE(r, nullptr);
    return Answer(r ? cm::model().answerMachine(*r, cm::now()) : nullptr);
  }
  // Appends in the order of the calls and sorts nothing, so any order in the answer comes from
  // answerMachine. Each reservation lasts 3600 seconds and names one machine.
  void reservation(const char* id, double start, int state, const char* machine) {
    std::unique_lock<std::shared_mutex> g(cm::model().lock);
    cm::ReservationView v;
    v.id = id;
    v.state = state;
    v.start = start;
    v.end = start + 3600;
    v.machines = {machine};
    cm::model().reservations.push_back(v);
  }

  std::unique_ptr<vd_test::TestCluster> cluster_;
};

TEST_F(MachineAnswerTest, TheAnswerCarriesEveryKindOfAdapterWithEveryField) {
  auto* m = new VdMachine(string("node2"));
  m->set_startd_state(string("Idle"));
  auto* plain = new VdAdapter();
  plain->adapterName() = "eth0";
  plain->networkType() = "ethernet";
  plain->setState(VdAdapter::kUp);
  m->adapters().append(plain);
  auto* multilink = new VdAdapter();
  // Gets no state, unlike eth0, and is expected to show as NOT_READY.
  multilink->adapterName() = "ml0";
  multilink->networkType() = "multilink";
  multilink->multilinkList().insert(string("eth0"));
  multilink->multilinkList().insert(string("eth1"));
  m->adapters().append(multilink);
  auto* aggregate = new VdAdapter();
  aggregate->adapterName() = "agg0";
  aggregate->networkType() = "switch";
  aggregate->members().append(switchAdapter("sn0", 3, 7, 0, true));
  aggregate->members().append(switchAdapter("sn1", 5, 8, 1, false));
  m->adapters().append(aggregate);
  auto* cpus = new CpuManager();
  for (int c = 0; c < 4; ++c) cpus->cpus().add(c);
  auto* mcm = new VdMcm();
  mcm->setNumber(1);
  mcm->cpus().add(2);
  mcm->cpus().add(3);
  cpus->mcms().append(mcm);
  m->setCpuManager(cpus);
  report(m);

  Answer a = answer("node2");
  ASSERT_TRUE(a);
  std::vector<VdAdapter*> got;
  UiLink<VdAdapter>* at = nullptr;
  while (VdAdapter* x = a->adapters().list().next(at)) got.push_back(x);
  ASSERT_EQ(got.size(), 3u);
  // The empty places between the commas are the interface name and address, which were never set
  // for this adapter.
  EXPECT_EQ(got[0]->displayText(), "eth0(ethernet,,,READY)");
  EXPECT_EQ(got[1]->displayText(), "ml0(multilink,,,NOT_READY,eth0:eth1)");
  ASSERT_TRUE(got[2]->isType(vd::kAdapterAggregate));
  SimpleVector<VdSwitchAdapter*> switches(0, 2);
  // Neither switch adapter stands in the machine's own list; both are found inside agg0.
  ASSERT_EQ(a->getSwitchAdapters(switches), 2);
  VdSwitchAdapter* sn0 = switches[0];
  EXPECT_EQ(sn0->networkId(), 3);
  EXPECT_EQ(sn0->lid(), 7);
  EXPECT_EQ(sn0->fabricNumber(), 0);
  EXPECT_EQ(sn0->connectionStates().size(), 2);
  EXPECT_TRUE(sn0->up());
  EXPECT_EQ(sn0->windows(0), 4);
  EXPECT_EQ(sn0->freeWindows(-1, 1), 2);  // one in use, one bad
  EXPECT_EQ(sn0->exclusive(0, 0, 1), 1);
  EXPECT_EQ(sn0->rcxtBlocks(), 16);
  EXPECT_EQ(sn0->freeRcxtBlocks(), 9);
  // Network 3, lid 7, and 2 free windows of 4.
  EXPECT_EQ(sn0->displayText(), "sn0(switch,node2,10.0.0.2,READY,3,7,2/4)");
  EXPECT_FALSE(switches[1]->up());
  EXPECT_EQ(switches[1]->fabricNumber(), 1);
  ASSERT_NE(a->cpuManager(), nullptr);
  EXPECT_EQ(string(*a->cpuManager()), "(4,4)[0-3]");
  string mcms;
  UiLink<VdMcm>* mc = nullptr;
  while (VdMcm* x = a->cpuManager()->mcms().list().next(mc)) x->to_string(mcms);
  EXPECT_EQ(std::string(mcms.c_str()), "MCM1:\n\tCpus      :<2-3>(2)\n\tUsed Cpus :<>(0)\n");
}

TEST_F(MachineAnswerTest, WordsCarryTheStanzaAndTheWallClockTimesOfTheReports) {
  report(new VdMachine(string("node2")));
  Answer a = answer("node2");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->word(VdMachine::kMasterPriority), 1);
  EXPECT_EQ(a->word(VdMachine::kStartdTimestamp), 1798000000);
  EXPECT_EQ(a->word(VdMachine::kScheddTimestamp), 1798000042);
  // node3 is configured but sent no report: it still gets an answer, with 0 for the time.
  Answer never = answer("node3");
  ASSERT_TRUE(never);
  EXPECT_EQ(never->word(VdMachine::kMasterPriority), 0);
  EXPECT_EQ(never->word(VdMachine::kStartdTimestamp), 0);
}

// Earliest start first, whatever the ids say; a tie in the order of the
// queue daemon's host, then the number as a number.
TEST_F(MachineAnswerTest, TheMachinesReservationsComeEarliestStartFirst) {
  // Entered neither by start nor by id, and in several states, all of which must be listed.
  reservation("node1.2.r", 5000, RESERVATION_WAITING, "node2");
  reservation("node1.7.r", 1000, RESERVATION_ACTIVE, "node2");
  reservation("node3.1.r", 3000, RESERVATION_SETUP, "node2");
  reservation("node1.10.r", 3000, RESERVATION_WAITING, "node2");
  reservation("node1.9.r", 3000, RESERVATION_ACTIVE_SHARED, "node2");
  // Names another machine; if it were not left out, its start of 2000 would put it second.
  reservation("node1.4.r", 2000, RESERVATION_WAITING, "node3");
  Answer a = answer("node2");
  ASSERT_TRUE(a);
  std::string ids;
  SimpleVector<string>& list = a->get_reservation_list();
  for (int i = 0; i < list.size(); ++i) ids += std::string(i ? " " : "") + list[i].c_str();
  // The start at 1000 leads and the one at 5000 ends the list. Of the three at 3000, node1 goes
  // before node3, and 9 before 10, which a comparison as text would turn round.
  EXPECT_EQ(ids, "node1.7.r node1.9.r node1.10.r node3.1.r node1.2.r");
}

}  // namespace
