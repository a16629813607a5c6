// The parts of the machine's report and policy that need no daemon: the
// state text, the policy expressions' defaults, the readings' parsers and
// the run classes of the record.
#include <gtest/gtest.h>

#include "startd/machine_readings.h"
#include "startd/machine_update.h"
#include "startd/run_policy.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine_resources.h"
#include "vdapi/model/vd_machine.h"

namespace startd {
namespace {

// The rows with several flags set fix the precedence: Flush, then Suspend, Drain and Busy. Only
// when none of those applies does the running count choose between Running and Idle, so a full
// machine with 3 steps reads Busy.
TEST(MachineStateText, FirstThatApplies) {
  struct Case {
    bool flushing, suspended, drained, startFalse, full;
    int running;
    const char* text;
  };
  const Case kCases[] = {
      {true, true, true, true, true, 1, "Flush"},   {true, false, true, false, false, 0, "Drain"},
      {false, true, true, true, true, 1, "Suspend"}, {false, false, true, true, true, 2, "Drain"},
      {false, false, false, true, false, 0, "Busy"}, {false, false, false, false, true, 3, "Busy"},
      {false, false, false, false, false, 2, "Running"}, {false, false, false, false, false, 0, "Idle"},
  };
  for (const Case& c : kCases) {
    MachineStateInputs in;
    in.flushing = c.flushing;
    in.suspended = c.suspended;
    in.drained = c.drained;
    in.startFalse = c.startFalse;
    in.startersFull = c.full;
    in.running = c.running;
    EXPECT_STREQ(machineStateText(in), c.text);
  }
}

TEST(PolicyExpressions, DefaultsAndBadTexts) {
  VdMachine m(string("node2"));
  m.set_keyboard_idle(30);
  PolicyExpressions p;
  // Indexed by the same constants that set() and value() take, so the order of these values must
  // follow theirs.
  const bool kDefaults[] = {true, false, true, false, false};
  for (int i = 0; i < PolicyExpressions::kCount; ++i) EXPECT_EQ(p.value(i, &m, nullptr), kDefaults[i]) << i;
  p.set(VdRunpolicy::kSuspend, "KeyboardIdle < 60");
  // With 30 idle the text holds, with 90 it does not. Seeing both results shows that the text is
  // evaluated, since a fixed default could match only one.
  EXPECT_TRUE(p.value(VdRunpolicy::kSuspend, &m, nullptr));
  m.set_keyboard_idle(90);
  EXPECT_FALSE(p.value(VdRunpolicy::kSuspend, &m, nullptr));
  // Not an expression, or a name nothing defines: the default.
  p.set(VdRunpolicy::kStart, "KeyboardIdle < < 3");
  EXPECT_TRUE(p.value(VdRunpolicy::kStart, &m, nullptr));
  p.set(VdRunpolicy::kKill, "NoSuchThing > 3");
  EXPECT_FALSE(p.value(VdRunpolicy::kKill, &m, nullptr));
  // A text that cannot be evaluated is still kept as written, although value() falls back to the
  // default.
  EXPECT_EQ(p.text(VdRunpolicy::kKill), "NoSuchThing > 3");
}

TEST(MachineReadings, Parsers) {
  double load = -1;
  EXPECT_TRUE(parseLoadAverage("0.52 0.58 0.59 1/467 12345\n", &load));
  EXPECT_DOUBLE_EQ(load, 0.52);
  EXPECT_FALSE(parseLoadAverage("", &load));
  // The colon after a key is dropped and the unit ignored, so both "Name: n kB" and "name n" lines
  // parse. A line without a number adds no key.
  auto kv = parseKeyValues("MemTotal:       16316412 kB\nHugePages_Total:       0\npgscan_kswapd 17\nnonsense\n");
  EXPECT_EQ(kv["MemTotal"], 16316412);
  EXPECT_EQ(kv["HugePages_Total"], 0);
  EXPECT_EQ(kv["pgscan_kswapd"], 17);
  // count() is used because operator[] would insert the missing key and return 0.
  EXPECT_EQ(kv.count("nonsense"), 0u);
  // These are readings of the real host, so only bounds that hold on any test machine can be
  // checked.
  MachineReadings r = readMachine("/tmp");
  EXPECT_GT(r.memTotalKb, 0);
  EXPECT_LE(r.memAvailableKb, r.memTotalKb);
  EXPECT_GT(r.cpus, 0);
  EXPECT_GT(r.diskKb, 0);
}

// One input is changed step by step and built into three records, so later parts still carry the
// live step and the earlier settings. Each record is freed by the test.
TEST(MachineRecord, RunClassesOfTheOffer) {
  UpdateInputs in;
  in.name = "node2";
  in.state = "Running";
  in.offer.maxStarters = 4;
  LiveStep a;
  a.id = "node1.1.0";
  a.jobClass = "short";
  a.consumables = "consumablecpus=2";
  in.live.push_back(a);
  VdMachine* all = buildMachineRecord(in);
  ASSERT_NE(all->runPolicy(), nullptr);
  UiLink<VdRunclass>* c = nullptr;
  VdRunclass* rc = all->runPolicy()->runClasses().list().next(c);
  ASSERT_NE(rc, nullptr);
  // An offer of every class is shown as a single run class whose slots are the starter limit, 4,
  // with the one live step counted in use.
  EXPECT_STREQ(rc->name().c_str(), "allclasses");
  EXPECT_EQ(rc->slots(), 4);
  EXPECT_EQ(rc->inUse(), 1);
  EXPECT_EQ(all->startdRunning(), 1);
  vd::freeElement(all);

  in.offer.everyClass = false;
  in.offer.classSlots = {{"short", 2}, {"long", 0}};
  // Classes and resources are matched by lower-case key, while the record shows the spelling given
  // here.
  in.offer.classNames = {{"short", "Short"}, {"long", "Long"}};
  in.offer.resources = {{"consumablecpus", 8}};
  in.offer.resourceNames = {{"consumablecpus", "ConsumableCpus"}};
  in.drainedClasses = {"long"};
  VdMachine* m = buildMachineRecord(in);
  std::map<std::string, std::string> seen;
  // The cursor still points into the list of the record freed above, so it must be reset before
  // walking the new one.
  c = nullptr;
  while (VdRunclass* x = m->runPolicy()->runClasses().list().next(c)) {
    seen[x->name().c_str()] =
        std::to_string(x->slots()) + "/" + std::to_string(x->inUse()) + "/" + std::to_string(x->flags());
  }
  // Slots, steps in use and flags: "Short" has 2 slots, one held by the live step. "Long" has
  // none, and its flag value 2 goes with its being in drainedClasses.
  EXPECT_EQ(seen["Short"], "2/1/0");
  EXPECT_EQ(seen["Long"], "0/0/2");
  VdResource* res = m->getFirstResource();
  ASSERT_NE(res, nullptr);
  EXPECT_STREQ(res->name().c_str(), "ConsumableCpus");
  EXPECT_EQ(res->total(), 8u);
  // The 2 in use comes from the live step's "consumablecpus=2", set against the 8 offered.
  EXPECT_EQ(res->inUse(), 2u);
  vd::freeElement(m);

  // No class slot at all: the machine takes no step.
  in.offer.classSlots = {{"long", 0}};
  VdMachine* none = buildMachineRecord(in);
  EXPECT_EQ(none->startdFlag(), 0);
  vd::freeElement(none);
}

TEST(MachineRecord, Subnet) {
  // Text that is no address yields an empty subnet.
  EXPECT_EQ(subnetOf("127.0.0.1"), "127.0.0.0");
  EXPECT_EQ(subnetOf("not an address"), "");
}

}  // namespace
}  // namespace startd
