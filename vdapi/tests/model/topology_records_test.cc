// The records of a machine's hardware and the answers that carry them:
// window ids, the CPU manager with its MCMs, the Sky Loom system with its
// nested lists, the job and Sky Loom answers, and the default machine.
#include <gtest/gtest.h>

#include "vdapi/model/query_return_data.h"
#include "vdapi/model/sky_loom.h"
#include "vdapi/model/switch_table.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/model/window_ids.h"
#include "vdapi/tests/model/machine_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

// `sent` encoded under `word` and decoded by its type code; null on failure.
template <class T>
T* roundTrip(Context& sent, int word = 0x23000013) {
  vd_test::Encoder enc(word);
  if (enc.s.route(&sent) != 1) return nullptr;
  vd_test::Decoder d(enc.bytes(), word);
  Element* e = nullptr;
  if (Element::route_decode(d.s, e) != 1) return nullptr;
  T* got = dynamic_cast<T*>(e);
  // The object is freed here through `e`, which is still valid when the cast failed. After
  // leftover bytes the next line returns null, so the caller never sees a freed pointer.
  if (got == nullptr || !d.atEnd()) vd::freeElement(e);
  return d.atEnd() ? got : nullptr;
}

TEST(WindowIds, UseReleaseBadAndRefusedRecords) {
  VdWindowIds w;
  for (int id : {0, 1, 2, 3, 3}) w.addWindow(id);
  EXPECT_EQ(w.count(false), 4);  // 3 once
  // use() takes the virtual space first and the window id second. The same window can be in use in
  // several spaces, but only once in each.
  EXPECT_EQ(w.use(0, 1), 1);
  EXPECT_EQ(w.use(0, 1), 0);   // already in use there
  EXPECT_EQ(w.use(1, 1), 1);   // another virtual space
  EXPECT_EQ(w.use(0, 9), 0);   // not a window of the adapter
  EXPECT_EQ(w.use(-1, 2), 0);  // no such space
  w.markBad(3);
  // Four windows less window 1, in use in space 0, leaves 3. Passing true leaves out the bad
  // window 3 as well, which makes 2.
  EXPECT_EQ(w.freeCount(0, false), 3);
  EXPECT_EQ(w.freeCount(0, true), 2);
  // Releasing window 1 in space 0 must not touch its use in space 1, which is checked next and
  // again after the round trip.
  EXPECT_EQ(w.release(0, 1), 1);
  EXPECT_EQ(w.release(0, 1), 0);
  EXPECT_TRUE(w.inUse(1, 1));
  VdWindowIds* got = roundTrip<VdWindowIds>(w);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->inUse(1, 1));
  EXPECT_TRUE(got->isBad(3));
  EXPECT_EQ(got->count(true), 3);
  vd::freeElement(got);

  // An in-use list that is not (space, id) pairs, or names a negative
  // space, fails the decode.
  for (std::initializer_list<unsigned> bad : {std::initializer_list<unsigned>{3, 5, 1, 2, 3},
                                              std::initializer_list<unsigned>{3, 5, 2, 0xFFFFFFFF, 1}}) {
    // The stream is put together by hand because the class will not hold such a record itself:
    // use(-1, 2) above was refused.
    vd_test::Bytes b = vd_test::words({kTypeWindowIds, 88002, kTypeIntVector});
    for (unsigned x : bad) vd_test::put(b, x);
    vd_test::put(b, 4001);
    vd_test::Decoder d(b);
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(d.s, e), 0);
    // A failed decode leaves the pointer null, so there is nothing to free here.
    EXPECT_EQ(e, nullptr);
  }
}

TEST(SwitchTable, ColumnsOfDifferentLengthAreRefused) {
  VdSwitchTable t;
  VdSwitchTable::protocol p;
  p.protocolName = "MPI";
  p.machine = "node1";
  p.adapter = "sn0";
  p.adapterKey = 4;
  p.window = 7;
  // The task id and the rcxt blocks are not set, and the text below shows both as 0.
  t.append(p);
  VdSwitchTable* got = roundTrip<VdSwitchTable>(t);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->size(), 1);
  EXPECT_EQ(got->entry(0).window, 7);
  EXPECT_EQ(got->entry(5).window, -1);  // past the end: an empty entry
  string text;
  // The text has one line for each entry and ends in a newline. An exact match here means that a
  // change of wording must be made in both places.
  EXPECT_STREQ(got->text(text).c_str(), "task 0 on node1 adapter sn0(key 4) MPI window 7 rcxt 0\n");
  vd::freeElement(got);
  // Two windows but one task id.
  vd_test::Bytes b = vd_test::words({kTypeSwitchTable, 88012, kTypeIntVector, 1, 0, 88016, kTypeIntVector, 2, 7, 8, 4001});
  // Each vector is written as its count and then its values, so "1, 0" is the single id 0 and "2,
  // 7, 8" are two windows. The columns form rows by position, and the second window would have no
  // task id.
  vd_test::Decoder d(b);
  Element* e = nullptr;
  EXPECT_EQ(Element::route_decode(d.s, e), 0);
}

TEST(CpuManager, TextsAndTheMachineCarriesIt) {
  CpuManager* cm = new CpuManager();
  for (int cpu : {0, 1, 2, 3}) cm->cpus().add(cpu);
  cm->usedCpus().add(1);
  cm->usedCpus().add(2);
  // The square brackets list the CPUs that are free: 0 to 3 without 1 and 2 leaves 0 and 3. They
  // are not neighbours, so a comma stands between them and not a dash.
  EXPECT_STREQ(static_cast<string>(*cm).c_str(), "(2,4)[0,3]");
  for (int n = 0; n < 2; n++) {
    VdMcm* mcm = new VdMcm();
    mcm->setNumber(n);
    // Each MCM gets two neighbouring CPUs, 0 and 1 for the first, 2 and 3 for the second.
    mcm->cpus().add(2 * n);
    mcm->cpus().add(2 * n + 1);
    // An MCM keeps its own list of used CPUs. CPU 2 is marked as used only in the manager, so MCM1
    // still prints an empty list.
    if (n == 0) mcm->usedCpus().add(1);
    cm->mcms().append(mcm);
  }
  string all;
  UiLink<VdMcm>* c = nullptr;
  while (VdMcm* m = cm->mcms().list().next(c)) m->to_string(all);  // each call appends
  EXPECT_STREQ(all.c_str(),
               "MCM0:\n\tCpus      :<0-1>(2)\n\tUsed Cpus :<1>(1)\n"
               "MCM1:\n\tCpus      :<2-3>(2)\n\tUsed Cpus :<>(0)\n");

  VdMachine m("node1");
  m.setCpuManager(cm);
  VdMachine* got = roundTrip<VdMachine>(m);
  ASSERT_NE(got, nullptr);
  ASSERT_NE(got->cpuManager(), nullptr);
  EXPECT_STREQ(static_cast<string>(*got->cpuManager()).c_str(), "(2,4)[0,3]");
  EXPECT_EQ(got->cpuManager()->mcms().count(), 2);
  vd::freeElement(got);
  // Machines never travel into job records.
  vd_test::Encoder enc(vd::kRouteJobQueue);
  // Under this word the encode and the decode both succeed. What is left out is the content, so
  // the target machine still has no CPU manager afterwards.
  ASSERT_EQ(enc.s.route(&m), 1);
  vd_test::Decoder d(enc.bytes(), vd::kRouteJobQueue);
  VdMachine into("node1");
  Element* e = &into;
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  EXPECT_EQ(into.cpuManager(), nullptr);
}

// A 1x1x2 system: two base partitions, one in partition P1 with a node
// card, a switch with a port connection, a wire and the partition.
SkMachine* skySystem() {
  // The parts refer to each other by id and not by pointer: the switch and the partition name
  // R000, the wire joins R000 to R001, and the first base partition names P1. An id changed here
  // has to be changed in all of these places.
  SkMachine* sky = new SkMachine();
  sky->name() = "sky";
  sky->jobsInQueue(4);
  sky->jobsRunning(1);
  sky->setSize(1, 1, 2);
  sky->setBpSize(8, 8, 16);
  for (int z = 0; z < 2; z++) {
    SkBP* bp = new SkBP();
    bp->id() = z == 0 ? "R000" : "R001";
    bp->location(0, 0, z);
    // Only the first base partition gets a partition and a node card, so the test can tell the two
    // apart after the round trip.
    if (z == 0) {
      bp->partitionName() = "P1";
      bp->partitionState(4);
      SkNodeCard* card = new SkNodeCard();
      card->id() = "N00";
      card->quarter(2);
      bp->nodeCards().append(card);
    }
    sky->basePartitions().append(bp);
  }
  SkSwitch* sw = new SkSwitch();
  sw->id() = "X_R000";
  sw->basePartition() = "R000";
  sw->dimension(0);
  SkPortConnection* port = new SkPortConnection();
  port->id() = "c0";
  port->fromPort(6);
  port->toPort(1);
  sw->connections().append(port);
  sky->switches().append(sw);
  SkWire* wire = new SkWire();
  wire->id() = "W1";
  wire->fromComponent() = "R000";
  wire->toComponent() = "R001";
  sky->wires().append(wire);
  SkPartition* p = new SkPartition();
  p->id() = "P1";
  p->state(4);
  p->owner() = "alice";
  p->connection(1);
  p->nodeMode(1);
  p->bootImage(SkPartition::kLinux) = "linux.img";
  p->basePartitions().insert("R000");
  sky->partitions().append(p);
  return sky;
}

TEST(SkyLoom, TheSystemRoundTripsWithItsNestedLists) {
  // The same system is encoded three ways: by itself, by its compact form, and inside an answer.
  SkMachine* sky = skySystem();
  SkMachine* got = roundTrip<SkMachine>(*sky);
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got->name().c_str(), "sky");
  EXPECT_EQ(got->jobsInQueue(), 4);
  EXPECT_EQ(got->size(2), 2);
  EXPECT_EQ(got->bpSize(2), 16);
  // Sizes exist for the dimensions 0 to 2, and asking for a fourth gives 0.
  EXPECT_EQ(got->size(3), 0);
  ASSERT_EQ(got->basePartitions().count(), 2);
  UiLink<SkBP>* c = nullptr;
  SkBP* first = got->basePartitions().list().next(c);
  SkBP* second = got->basePartitions().list().next(c);
  // inPartition() is true for the base partition that was given a partition name and false for the
  // one that was not.
  EXPECT_TRUE(first->inPartition());
  EXPECT_FALSE(second->inPartition());
  EXPECT_EQ(second->location(2), 1);
  ASSERT_EQ(first->nodeCards().count(), 1);
  UiLink<SkNodeCard>* nc = nullptr;
  // Quarters are stored from 0 and named from 1, so the stored 2 reads "Q3".
  EXPECT_STREQ(vd::skName(vd::kSkQuarter, first->nodeCards().list().next(nc)->quarter()), "Q3");
  UiLink<SkSwitch>* sc = nullptr;
  SkSwitch* sw = got->switches().list().next(sc);
  ASSERT_NE(sw, nullptr);
  EXPECT_EQ(sw->connections().count(), 1);
  UiLink<SkPartition>* pc = nullptr;
  SkPartition* p = got->partitions().list().next(pc);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->bootImage(SkPartition::kLinux).c_str(), "linux.img");
  // An image that was not set comes back as an empty string and does not take the text of the one
  // that was.
  EXPECT_STREQ(p->bootImage(SkPartition::kMloader).c_str(), "");
  EXPECT_STREQ(vd::skName(vd::kSkPartitionState, p->state()), "BUSY");
  EXPECT_STREQ(vd::skName(vd::kSkConnection, p->connection()), "TORUS");
  EXPECT_STREQ(vd::skName(vd::kSkNodeMode, p->nodeMode()), "CO");
  // A code without a name in its table gives "UNKNOWN", and so does a table number that does not
  // exist, such as 99.
  EXPECT_STREQ(vd::skName(vd::kSkConnection, 2), "UNKNOWN");
  EXPECT_STREQ(vd::skName(99, 0), "UNKNOWN");
  vd::freeElement(got);

  // The central manager's answer carries the machine by its compact form.
  vd_test::Encoder enc;
  // routeFastPath works in both directions: the stream decides whether it writes the machine, as
  // here, or fills one, as below.
  ASSERT_EQ(sky->routeFastPath(enc.s), 1);
  vd_test::Decoder d(enc.bytes());
  SkMachine fast;
  ASSERT_EQ(fast.routeFastPath(d.s), 1);
  // Reaching the end shows that the reading side took exactly the bytes the writing side produced.
  EXPECT_TRUE(d.atEnd());
  EXPECT_EQ(fast.partitions().count(), 1);

  QskReturnData answer;
  // The system joins the answer only after the tests that use it alone.
  answer.machines().append(sky);
  QskReturnData* back = roundTrip<QskReturnData>(answer, 0x22000000);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->machines().count(), 1);
  UiLink<SkMachine>* mc = nullptr;
  // The wire is two levels down, so finding it shows that the answer carries each machine with its
  // nested lists.
  EXPECT_EQ(back->machines().list().next(mc)->wires().count(), 1);
  vd::freeElement(back);
}

TEST(QJobReturnData, TheJobsTravelKeyedByTheirIds) {
  // The decode has to create the Job objects itself, so the job types are installed first.
  vd::installJobTypes();
  QJobReturnData answer;
  for (int n = 1; n <= 2; n++) {
    Job* job = new Job();
    // No id is set anywhere: it is formed from the host and the number, so node1 and 2 give
    // "node1.2".
    job->setScheddHost("node1");
    job->setNumber(n);
    job->setName(n == 1 ? "a" : "b");
    answer.jobs().append(job);
  }
  QJobReturnData* back = roundTrip<QJobReturnData>(answer, 0x2100001F);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->jobs().count(), 2);
  UiLink<Job>* c = nullptr;
  // The first call only moves the cursor past job 1, so that the next one returns job 2.
  back->jobs().list().next(c);
  Job* second = back->jobs().list().next(c);
  EXPECT_STREQ(second->id().c_str(), "node1.2");
  EXPECT_STREQ(second->name().c_str(), "b");
  // The key is an ordinary string element that the test owns and frees. It matches because it
  // equals the id of the job.
  Element* key = Element::allocate_string("node1.2");
  EXPECT_EQ(second->matches(key), 1);
  vd::freeElement(key);
  vd::freeElement(back);
}

// The default values and the table of machines are static and outlive a test. They are cleared
// before the base class tears down, so that no later test finds them filled.
class DefaultMachine : public vd_test::ConfigDir {
 protected:
  void TearDown() override {
    VdMachine::initDefaultValues();  // without a configuration: cleared
    Machine::clearMachines();
    ConfigDir::TearDown();
  }
};

TEST_F(DefaultMachine, InitDefaultValuesTakesTheDefaultStanza) {
  // Only the default stanza sets max_starters. The value 3 read from node1 at the end can
  // therefore have come from nowhere else.
  std::string path = configFor("default: type = machine\n max_starters = 3\nnode1: type = machine\n", "");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  EXPECT_EQ(VdMachine::initDefaultValues(), 1);
  ASSERT_EQ(VdMachine::default_is_initialized(), 1);
  EXPECT_STREQ(VdMachine::default_values->name().c_str(), "default");
  EXPECT_EQ(VdMachine::default_values->intValue("max_starters", -1), 3);
  EXPECT_EQ(VdMachine::initDefaultValues(), 1);  // replaced, the old one let go
  VdMachine m("node1");
  // reInit() gives this new machine the default values, so intValue finds 3 and does not fall back
  // to the -1 passed in.
  EXPECT_EQ(m.reInit(), 1);
  EXPECT_EQ(m.intValue("max_starters", -1), 3);
}

TEST_F(DefaultMachine, WithoutADefaultStanzaThereIsNone) {
  std::string path = configFor("node1: type = machine\n", "");
  ASSERT_EQ(config(path.c_str(), 0), 0);
  // The configuration itself loads without error. Only the default stanza is missing, and the 0
  // here reports that.
  EXPECT_EQ(VdMachine::initDefaultValues(), 0);
  EXPECT_EQ(VdMachine::default_is_initialized(), 0);
  VdMachine m("node1");
  // With no defaults to take, reInit() returns 0, where the test above gets 1.
  EXPECT_EQ(m.reInit(), 0);
}

}  // namespace
