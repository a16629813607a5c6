// A step's machine list: each machine with its Status through the words
// that carry it, the per-machine filter, the words that may not set it,
// and the query interface's first/next machine.
#include <gtest/gtest.h>

#include "vdapi/api/data_table.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/job.h"
#include "vdapi/tests/model/machine_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

class StepMachines : public vd_test::MachineConfigDir {
 protected:
  static VdMachine* machine(const char* name) { return dynamic_cast<VdMachine*>(Machine::get_machine(name)); }

  // A step on node1 (running) and node2 (pending).
  static void fill(JobStep& s) {
    s.setId("node1.3.0");
    Status* running = new Status();
    running->state(Status::RUNNING);
    Status* pending = new Status();
    pending->state(Status::PENDING);
    s.machineList().addMachine(machine("node1"), running);
    s.machineList().addMachine(machine("node2"), pending);
  }

  static std::string machines(JobStep& s) {
    std::string out;
    StepMachineList::Link* c = nullptr;
    while (StepMachineList::AttributedAssociation* a = s.machineList().list().next(c)) {
      out += std::string(a->object->name().c_str()) + ":" + std::to_string(a->attribute->state()) + " ";
    }
    return out;
  }

  static bool roundTrip(JobStep& sent, JobStep& got, int word) {
    vd_test::Encoder enc(word);
    if (enc.s.route(&sent) != 1) return false;
    vd_test::Decoder d(enc.bytes(), word);
    Element* into = &got;
    return Element::route_decode(d.s, into) == 1 && d.atEnd();
  }
};

TEST_F(StepMachines, EachMachineTravelsWithItsStatusWhereTheWordLetsIt) {
  ASSERT_NE(machine("node1"), nullptr);
  ASSERT_NE(machine("node2"), nullptr);
  JobStep sent;
  fill(sent);
  const struct {
    int word;
    const char* want;
  } kCases[] = {
      {vd::kRouteJobQueue, "node1:4 node2:1 "},
      {0x32000003, "node1:4 node2:1 "},      // the central manager's dispatch
      {0x52000058, "node1:4 node2:1 "},      // a starter reporting
      {0x2100001F, "node1:4 node2:1 "},      // a query answer
      {vd::kRouteProxyJob, ""},              // never from the user proxy
      {0x12000000 | 31, ""},                 // nor from a library client
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    JobStep got;
    Status* stale = new Status();
    got.machineList().addMachine(machine("node2"), stale);  // a decode that takes the list replaces it
    ASSERT_TRUE(roundTrip(sent, got, c.word));
    std::string want = c.want[0] ? c.want : "node2:0 ";
    EXPECT_EQ(machines(got), want);
  }
}

// A job start sends each machine only itself.
TEST_F(StepMachines, TheTransactionFilterPicksTheMachines) {
  JobStep sent;
  fill(sent);
  vd_test::TestScope scope(vd::kVersionUnknown);
  scope.refused_ = machine("node2");
  vd::RouteScope::Enter in(&scope);
  JobStep got;
  ASSERT_TRUE(roundTrip(sent, got, 0x24000003));
  EXPECT_EQ(machines(got), "node1:4 ");
}

// A daemon drops the status of a machine it cannot reach; a reader of
// stored records keeps it under a machine of exactly the recorded name.
TEST_F(StepMachines, AnUnknownNameIsDroppedOrKeptByTheProcessSetting) {
  vd_test::Bytes wire = vd_test::words({kTypeContext, 40101, 55});
  vd_test::putText(wire, "retired-host.invalid");
  Status st;
  st.state(Status::RUNNING);
  vd_test::Bytes status = vd_test::encodeElement(&st, vd::kRouteJobQueue);
  wire.insert(wire.end(), {0, 0, 0x9C, 0xA6});  // 40102
  wire.insert(wire.end(), status.begin(), status.end());
  vd_test::Bytes end = vd_test::words({4001});
  wire.insert(wire.end(), end.begin(), end.end());
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep);
    vd::setKeepUnresolvedMachines(keep);
    StepMachineList list;
    vd_test::Decoder d(wire, vd::kRouteJobQueue);
    Element* into = &list;
    ASSERT_EQ(Element::route_decode(d.s, into), 1);
    EXPECT_TRUE(d.atEnd());
    if (!keep) {
      EXPECT_EQ(list.count(), 0);
      continue;
    }
    ASSERT_EQ(list.count(), 1);
    VdMachine* m = list.queryFirstMachine();
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name().c_str(), "retired-host.invalid");
    ASSERT_NE(list.statusOf("retired-host.invalid"), nullptr);
    EXPECT_EQ(list.statusOf("retired-host.invalid")->state(), Status::RUNNING);
    // The same record decoded again finds the same machine.
    EXPECT_EQ(Machine::get_recorded_machine("retired-host.invalid"), m);
    // A name the resolver knows still takes its canonical machine.
    EXPECT_EQ(Machine::get_recorded_machine("node1"), machine("node1"));
  }
  vd::setKeepUnresolvedMachines(false);
}

TEST_F(StepMachines, FirstAndNextMachineCodes) {
  JobStep s;
  fill(s);
  void* got = nullptr;
  Step* step = &s;
  ASSERT_EQ(vd::getData(vd::DataObject::kStep, step, VD_GetStepFirstMachine, &got), 0);
  EXPECT_EQ(got, machine("node1"));
  ASSERT_EQ(vd::getData(vd::DataObject::kStep, step, VD_GetStepNextMachine, &got), 0);
  EXPECT_EQ(got, machine("node2"));
  EXPECT_EQ(vd::getData(vd::DataObject::kStep, step, VD_GetStepNextMachine, &got), vd::kDataEmpty);
  EXPECT_EQ(got, nullptr);
}

TEST_F(StepMachines, RemoveDispatchDataLeavesTheParsedStep) {
  JobStep s;
  fill(s);
  s.setDispatchTime(1700000100);
  s.setHostCount(2);
  s.setStartTime(1700000200);
  s.reservationId() = "node1.2.r";
  Node* n = new Node();
  Task* master = new Task();
  master->parallelType(Task::MASTER);
  n->addTask(new Task());
  n->addTask(master);
  n->addMachine(string("node1"), machine("node1"));
  s.nodes().append(n);
  EXPECT_EQ(s.masterTask(), master);
  s.removeDispatchData();
  EXPECT_EQ(s.machineList().count(), 0);
  EXPECT_EQ(n->machineUsages().count(), 0);
  EXPECT_EQ(s.dispatchTime(), 0);
  EXPECT_EQ(s.hostCount(), 0);
  EXPECT_EQ(s.reservationId(), "");
  EXPECT_EQ(s.startTime(), 1700000200);
  EXPECT_EQ(n->tasks().count(), 2);
  s.restoreStepToIdle();
  EXPECT_EQ(s.startTime(), 0);
  StepMachineList::Link* c = nullptr;
  EXPECT_EQ(s.getFirstMachine(c), nullptr);
}

}  // namespace
