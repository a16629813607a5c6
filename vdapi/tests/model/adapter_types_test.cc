/*
 * Checks three behaviours of the adapter model: which type codes an adapter answers to, whether an
 * aggregate survives encoding and decoding, and how a requirement is written as text. The type
 * test works on objects in memory. The other two install the task types, encode under a route
 * word, decode under the same word and compare the result with what was sent.
 */
#include <gtest/gtest.h>

#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/task_types.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;

TEST(AdapterTypes, TypeTest) {
  VdAdapter plain;
  VdSwitchAdapter sw;
  sw.fabricNumber(2);
  VdSwitchAdapter loose;  // outside the fabric numbering
  VdSwitchAdapter rcxt;
  // Zero counts as a fabric number that has been set: this row expects false for 70, while the
  // adapter that was given no number expects true.
  rcxt.fabricNumber(0);
  rcxt.rcxtBlocks(128);
  VdAdapter aggregate;
  // Having a member turns on 95 but not 67, although the member is itself a switch adapter: the
  // codes describe the outer object.
  aggregate.members().append(new VdSwitchAdapter());
  const struct {
    VdAdapter* a;
    const char* label;
    bool t66, t67, t70, t94, t95;
  } kRows[] = {
      {&plain, "plain", true, false, false, false, false},
      {&sw, "switch", true, true, false, false, false},
      {&loose, "switch without fabric", true, true, true, false, false},
      {&rcxt, "rCxt switch", true, true, false, true, false},
      {&aggregate, "aggregate", true, false, false, false, true},
  };
  for (const auto& r : kRows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.a->isType(66), r.t66);
    EXPECT_EQ(r.a->isType(67), r.t67);
    EXPECT_EQ(r.a->isType(70), r.t70);
    EXPECT_EQ(r.a->isType(94), r.t94);
    EXPECT_EQ(r.a->isType(95), r.t95);
    // No row matches this code, not even the plain adapter, which is not a switch.
    EXPECT_FALSE(r.a->isType(vd::kNoSwitchAdapter));
  }
}

// An aggregate's members come back as the classes they were.
TEST(AdapterTypes, AggregateRoundTrip) {
  vd::installTaskTypes();
  VdAdapter agg;
  agg.adapterName() = "bond0";
  agg.networkType() = "ethernet";
  agg.multilinkList().insert("eth0");
  VdSwitchAdapter* member = new VdSwitchAdapter();
  member->adapterName() = "sn0";
  member->fabricNumber(3);
  for (int w = 0; w < 16; w++) member->windowIds().addWindow(w);
  // Window 3 is taken in space 0 only and window 7 is bad in every space, so the counts below
  // differ by space.
  member->windowIds().use(0, 3);
  member->windowIds().markBad(7);
  member->setExclusive(1, 1);
  member->connectionStates().insert(0);
  member->connectionStates().insert(1);
  // Needs more than 32 bits, so a value cut short on the way would show.
  member->networkId(1LL << 40);
  agg.members().append(member);
  Bytes b = vd_test::encodeElement(&agg, 0x23000013);
  Decoder d(b, 0x23000013);
  // Starts out null, so the decoder has to create the object from the type it reads.
  Element* e = nullptr;
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  VdAdapter* got = dynamic_cast<VdAdapter*>(e);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->adapterName(), "bond0");
  EXPECT_TRUE(got->isType(95));
  ASSERT_EQ(got->multilinkList().size(), 1);
  UiLink<VdAdapter>* c = nullptr;
  VdSwitchAdapter* m = dynamic_cast<VdSwitchAdapter*>(got->members().list().next(c));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->adapterName(), "sn0");
  EXPECT_EQ(m->fabricNumber(), 3);
  // All 16 windows count with argument 0; argument 1 leaves out bad window 7, giving 15.
  EXPECT_EQ(m->windows(0), 16);
  EXPECT_EQ(m->windows(1), 15);
  // Here -1 means the current space, still 0: 16 less used window 3 is 15, and less bad window 7
  // is 14. Space 1 has nothing in use, so only the bad window comes off, giving 15.
  EXPECT_EQ(m->freeWindows(-1, 0), 15);
  EXPECT_EQ(m->freeWindows(-1, 1), 14);
  EXPECT_EQ(m->freeWindows(1, 1), 15);
  // Only space 1 is marked. Over spaces 0 to 1 a last argument of 1 is satisfied by one marked
  // space, while 0 needs them all and fails on space 0. The range 1 to 1 passes even then.
  EXPECT_EQ(m->exclusive(0, 0, 1), 0);
  EXPECT_EQ(m->exclusive(0, 1, 1), 1);
  EXPECT_EQ(m->exclusive(0, 1, 0), 0);
  EXPECT_EQ(m->exclusive(1, 1, 0), 1);
  // A received current space far out: the answers walk the marks, not
  // the range.
  m->currentSpace(0x7FFFFFFF);
  EXPECT_EQ(m->exclusive(0, -1, 1), 1);
  EXPECT_EQ(m->exclusive(0, -1, 0), 0);
  // Nothing is in use in the new current space, so all 16 windows are free, the bad one included
  // because the second argument is 0.
  EXPECT_EQ(m->freeWindows(-1, 0), 16);
  Vector<int> bad(0, 5);
  EXPECT_EQ(m->windowIds().badWindows(bad), 1);
  EXPECT_EQ(bad[0], 7);
  EXPECT_EQ(m->networkId(), 1LL << 40);
  EXPECT_TRUE(m->usable());
  vd::freeElement(e);
}

TEST(AdapterTypes, RequirementText) {
  vd::installTaskTypes();
  AdapterReq r;
  r.name() = "sn_single";
  r.comm() = "MPI";
  r.sharing(AdapterReq::NOT_SHARED);
  r.subsystem(AdapterReq::US);
  r.instances(2);
  r.rcxtBlocks(4);
  string text;
  EXPECT_EQ(r.format(text), "(sn_single,MPI,NOT_SHARED,US,instances=2,rcxtblocks=4)");
  EXPECT_STREQ(AdapterReq::commLevelName(2), "HIGH");
  // A number with no name gives a fixed word rather than null.
  EXPECT_STREQ(AdapterReq::sharingName(7), "UNKNOWN");
  Bytes b = vd_test::encodeElement(&r, 0x2100001F);
  Decoder d(b, 0x2100001F);
  Element* e = nullptr;
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  string again;
  dynamic_cast<AdapterReq*>(e)->format(again);
  // Comparing the formatted text covers every field that the text shows in one step.
  EXPECT_EQ(again, text);
  vd::freeElement(e);
}

}  // namespace
