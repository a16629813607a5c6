// The matcher over fixture tables: machines, one step each, the placement
// or the first failing rule.
#include <gtest/gtest.h>

#include <functional>

#include "negotiator/matcher.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/vd_machine.h"

namespace {

using cm::MachineView;
using cm::Matcher;
using cm::NodeView;
using cm::StepView;

// Machines named m1, m2 ... with `slots` of class "short", `starters`
// each (negative: none), `memory` MB each.
struct Machines {
  // Each view holds a raw pointer into its record, so the records must outlive the views and a
  // Matcher built from them. Shared ownership keeps those pointers valid when the vector grows or
  // a whole Machines is copied into a table row.
  std::vector<std::shared_ptr<VdMachine>> records;
  std::vector<MachineView> views;
  // Names follow the number of views already there, so the first call makes m1 and the second m2.
  // Returning the object lets a table row chain its machines in one expression.
  Machines& add(int slots, int starters, long long memory = 1024, const std::string& start = "") {
    std::string name = "m" + std::to_string(views.size() + 1);
    // The record is released through vd::freeElement, not a plain delete, so the shared pointer
    // carries its own deleter.
    records.push_back(std::shared_ptr<VdMachine>(new VdMachine(string(name.c_str())), [](VdMachine* m) { vd::freeElement(m); }));
    records.back()->set_real_memory(memory);
    MachineView v;
    v.name = name;
    v.record = records.back().get();
    // The entry is made even for 0 slots. That keeps "no free slot of the class" apart from "not
    // offered", which is the answer for a class with no entry at all.
    v.free_class["short"] = slots;
    v.free_starters = starters;
    if (!start.empty()) v.start = cm::scanShared(start, nullptr);
    views.push_back(v);
    return *this;
  }
};

// Builds a step with a single node. Serial steps pass 1, 1 and 0 instances, so their placement
// prints as "m1:0"; such a step still uses up one class slot and one starter, as the later tests
// show.
StepView step(int min, int max, int instances, const std::string& requirements = "", const std::string& cls = "short") {
  StepView s;
  s.id = "node2.1.0";
  s.job_class = cls;
  NodeView n;
  n.min = min;
  n.max = max;
  n.instances = instances;
  n.requirements = cm::scanShared(requirements, nullptr);
  s.nodes.push_back(n);
  return s;
}

// "m1:2 m2:1" or the reason.
std::string outcome(const cm::MatchResult& r) {
  // The reason takes the place of the placement text, so one string comparison covers both results
  // and a mismatch prints why the step was refused.
  if (!r.placed) return r.reason;
  std::string out;
  for (const auto& n : r.placement.nodes)
    for (const auto& m : n.machines) out += (out.empty() ? "" : " ") + m.first + ":" + std::to_string(m.second);
  return out;
}

// Each row gets a Matcher of its own, so slots taken by one row do not affect the next. Where no
// machine will do, the expected text shows whether one machine's rule or the lack of machines is
// reported.
TEST(MatcherTest, PlacesOrGivesTheFirstFailingRule) {
  struct Case {
    const char* what;
    Machines machines;
    StepView step;
    std::string expected;
  };
  std::vector<Case> cases;
  // Both machines fit equally well, so the order of the table decides and m1 wins.
  cases.push_back({"a serial step on the first machine", Machines().add(1, 1).add(1, 1), step(1, 1, 0), "m1:0"});
  // Memory is read from the machine's record: 512 fails the test against 2048 and 4096 passes, so
  // the step goes to m2.
  cases.push_back({"requirements true", Machines().add(1, 1, 512).add(1, 1, 4096), step(1, 1, 0, "(Memory >= 2048)"),
                   "m2:0"});
  cases.push_back({"requirements true nowhere", Machines().add(1, 1, 512), step(1, 1, 0, "(Memory >= 2048)"),
                   "the requirements are not met"});
  // Starters are plentiful here and slots are not; the next row turns this round, so that each
  // limit is seen to refuse by itself.
  cases.push_back({"no free class slot", Machines().add(0, 4), step(1, 1, 0), "no free slot of the class"});
  cases.push_back({"no free starter", Machines().add(4, 0), step(1, 1, 0), "no free starter"});
  cases.push_back({"a class not offered", Machines().add(1, 1), step(1, 1, 0, "", "long"),
                   "the class \"long\" is not offered"});
  // Four tasks over three machines give one each with one left over, which goes to the first
  // machine: 2, 1, 1.
  cases.push_back({"total tasks spread over the most machines", Machines().add(2, 2).add(2, 2).add(2, 2),
                   step(1, 3, 4), "m1:2 m2:1 m3:1"});
  // m2 has no slot, but a minimum of 1 lets m1 take all three tasks within its four slots.
  cases.push_back({"fewer machines than the maximum", Machines().add(4, 4).add(0, 4), step(1, 2, 3), "m1:3"});
  // Here one usable machine is below the minimum of 2, and the reason reported is the one that
  // ruled out m2.
  cases.push_back({"below the minimum of machines", Machines().add(4, 4).add(0, 4), step(2, 2, 2),
                   "no free slot of the class"});
  // Both machines pass the rules for a single task, but their slots add up to 2 + 1 = 3 for 4
  // tasks. No machine has a failing rule to name, so the general reason is given.
  cases.push_back({"slots per instance", Machines().add(2, 8).add(1, 8), step(2, 2, 4), "not enough machines are free"});
  // With its 1024 MB m1's START expression is false, while m2 has no START and takes the step.
  cases.push_back({"START false for the step", Machines().add(1, 1, 1024, "(Memory > 4096)").add(1, 1),
                   step(1, 1, 0), "m2:0"});
  for (Case& c : cases) {
    Matcher m(c.machines.views);
    EXPECT_EQ(outcome(m.place(c.step)), c.expected) << c.what;
  }
}

// The three calls share one Matcher and their order matters: the first uses m1's single slot, the
// second m2's, and the third finds none left.
TEST(MatcherTest, APlacedStepHoldsItsSlotsForTheNextOne) {
  Machines ms;
  ms.add(1, 1).add(1, 1);
  Matcher m(ms.views);
  EXPECT_EQ(outcome(m.place(step(1, 1, 0))), "m1:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0))), "m2:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0))), "no free slot of the class");
}

// m1 is ruled out by the step's own reject list and m2 by its drained class. The reason returned
// is that of m1, the first machine in the table.
TEST(MatcherTest, TheRejectMemoryAndADrainedClassSkipAMachine) {
  Machines ms;
  ms.add(1, 1).add(1, 1);
  ms.views[1].drained.insert("short");
  Matcher m(ms.views);
  StepView s = step(1, 1, 0);
  s.rejected.insert("m1");
  EXPECT_EQ(outcome(m.place(s)), "the machine rejected the step recently");
}

TEST(MatcherTest, AMachineThatOffersEveryClassTakesAnyClassUpToItsStarters) {
  Machines ms;
  ms.add(0, 2);
  // Removes the "short" entry that add made, so no class has a slot count of its own and the two
  // starters are the limit left. Two steps of different classes use them up and the third is
  // refused.
  ms.views[0].free_class.clear();
  ms.views[0].all_classes = true;
  Matcher m(ms.views);
  EXPECT_EQ(outcome(m.place(step(1, 1, 0, "", ""))), "m1:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0, "", "long"))), "m1:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0, "", "long"))), "no free starter");
}

}  // namespace

namespace {

// A table of the rules beyond classes and requirements: each row the
// machines as a change to two plain ones (m1, m2: 2 slots, 2 starters),
// the step as a change to a serial one, the rules, and the outcome.
struct RuleCase {
  const char* what;
  std::function<void(Machines&)> machines;
  std::function<void(StepView&)> step;
  std::function<void(cm::MatchRules&)> rules;
  std::string expected;
};

// Start and end are on the same scale as the step's end, because the rules compare them directly.
cm::ReservationView reservation(const char* id, int state, double start, double end, std::set<std::string> machines) {
  cm::ReservationView r;
  r.id = id;
  r.state = state;
  r.start = start;
  r.end = end;
  r.machines = std::move(machines);
  return r;
}

TEST(MatcherTest, ConsumablesStartClassSharingAdaptersAndReservations) {
  // The generic parameter lets this one lambda fill any of the three function fields of a row,
  // whatever type each of them takes.
  auto none = [](auto&) {};
  // The rows state their starts and ends as offsets from this fixed value, so they stand in the
  // same relation on every run.
  const double now = 1.0e9;
  std::vector<RuleCase> cases = {
      {"consumables per task instance fit",
       [](Machines& ms) {
         // One instance wants 1024: m1's 512 is too little and m2's 4096 is enough.
         ms.views[0].free_res["ConsumableMemory"] = 512;
         ms.views[1].free_res["ConsumableMemory"] = 4096;
       },
       [](StepView& s) { s.per_instance["ConsumableMemory"] = 1024; }, none, "m2:0"},
      {"consumables cut the instances a machine takes",
       [](Machines& ms) {
         ms.views[0].free_res["ConsumableCpus"] = 1;
         ms.views[1].free_res["ConsumableCpus"] = 1;
       },
       [](StepView& s) {
         // Both machines have two slots but one free CPU, so each can take one of the two
         // instances. The maximum must be raised to 2 as well, or the step could not spread over
         // both.
         s.nodes[0].max = 2;
         s.nodes[0].instances = 2;
         s.per_instance["ConsumableCpus"] = 1;
       },
       none, "m1:1 m2:1"},
      {"a consumable the machines lack", none, [](StepView& s) { s.per_instance["Licenses"] = 1; }, none,
       "Licenses: 1 wanted per task, 0 free"},
      {"floating resources fit", none, [](StepView& s) { s.floating["Seats"] = 2; },
       [](cm::MatchRules& r) { r.floating_free["Seats"] = 2; }, "m1:0"},
      {"floating resources used up", none, [](StepView& s) { s.floating["Seats"] = 3; },
       [](cm::MatchRules& r) { r.floating_free["Seats"] = 2; }, "floating resource Seats: 3 wanted, 2 free"},
      {"START_CLASS holds a class back beside another",
       [](Machines& ms) {
         // The rule stops "short" once one task instance of "long" runs on the machine. m1 has
         // reached that count and m2 has none.
         ms.views[0].running["long"] = 1;
         ms.views[0].steps_here = 1;
       },
       none, [](cm::MatchRules& r) { r.start_class["short"] = {{"long", 1}}; }, "m2:0"},
      {"START_CLASS over all classes",
       [](Machines& ms) {
         // "allclasses" adds up the running instances of every class: 1 of "long" and 1 of "short"
         // reach the limit of 2 on both machines.
         for (auto& v : ms.views) {
           v.running["long"] = 1;
           v.running["short"] = 1;
           v.steps_here = 2;
         }
       },
       none, [](cm::MatchRules& r) { r.start_class["short"] = {{"allclasses", 2}}; },
       "START_CLASS lets no more steps of class \"short\" start beside 2 task instances of \"allclasses\""},
      {"START_CLASS counts task instances, not steps",
       [](Machines& ms) {
         // One step with two task instances reaches the limit of 2. Counting steps would give 1
         // and wrongly let m1 take the step.
         ms.views[0].running["long"] = 2;
         ms.views[0].steps_here = 1;
       },
       none, [](cm::MatchRules& r) { r.start_class["short"] = {{"long", 2}}; }, "m2:0"},
      {"the image fits only the second machine's virtual memory",
       [](Machines& ms) {
         // The swap space set here is what the rule treats as virtual memory. It is changed
         // through the records, which the views point to, so the views need no update.
         ms.records[0]->set_swap_space(1000);
         ms.records[1]->set_swap_space(4000);
       },
       [](StepView& s) { s.image_size = 2000; }, none, "m2:0"},
      {"the image fits no machine",
       [](Machines& ms) {
         for (auto& r : ms.records) r->set_swap_space(1000);
       },
       [](StepView& s) { s.image_size = 2000; }, none,
       "the step's image_size of 2000 KB is above the machine's virtual memory of 1000 KB"},
      {"large pages are offered by no machine",
       [](Machines& ms) {
         // The swap space is made far larger than the image of 1 KB, so the size check passes and
         // the large page rule is what refuses the step.
         for (auto& r : ms.records) r->set_swap_space(1 << 20);
       },
       [](StepView& s) {
         s.image_size = 1;
         s.large_page = LARGE_PAGE_M;
       },
       none, "the step's image_size of 1 KB asks for large pages (large_page = M), which the machine does not offer"},
      {"the executables fit only the second execute directory",
       [](Machines& ms) {
         // The record's disk value stands for the free space of the execute directory: 100 KB
         // cannot hold executables of 1000 KB, 5000 KB can.
         ms.records[0]->set_disk(100);
         ms.records[1]->set_disk(5000);
       },
       [](StepView& s) { s.exec_size = 1000; }, none, "m2:0"},
      {"the executables fit no execute directory",
       [](Machines& ms) {
         for (auto& r : ms.records) r->set_disk(100);
       },
       [](StepView& s) { s.exec_size = 1000; }, none,
       "the step's executables of 1000 KB are above the free space of the machine's execute directory (100 KB)"},
      {"a batch step keeps off an interactive machine", [](Machines& ms) { ms.views[0].mode = "interactive"; }, none,
       none, "m2:0"},
      {"every machine is interactive",
       [](Machines& ms) {
         for (auto& v : ms.views) v.mode = "interactive";
       },
       none, none, "the machine's MACHINE_MODE is interactive: it takes no batch step"},
      {"an interactive step and batch machines",
       [](Machines& ms) {
         for (auto& v : ms.views) v.mode = "batch";
       },
       [](StepView& s) { s.interactive = true; }, none,
       "the machine's MACHINE_MODE is batch: it takes no interactive step"},
      {"a not_shared step takes only an empty machine", [](Machines& ms) { ms.views[0].steps_here = 1; },
       [](StepView& s) { s.not_shared = true; }, none, "m2:0"},
      {"a machine held to itself takes nothing",
       [](Machines& ms) {
         for (auto& v : ms.views) v.exclusive = true;
       },
       none, none, "a step holds the machine to itself"},
      {"IP needs an adapter of that network",
       [](Machines& ms) { ms.views[1].adapters.push_back({"en0", "ethernet", -1, 0, false}); },
       [](StepView& s) { s.adapters.push_back({"ethernet", false, false, 1}); }, none, "m2:0"},
      {"user space needs a free window",
       [](Machines& ms) {
         // The third value is the number of free windows: m1 has 0 and m2 has 2. The step asks for
         // user space but not for the adapter to itself, so the windows decide.
         ms.views[0].adapters.push_back({"sn0", "switch", 0, 1, false});
         ms.views[1].adapters.push_back({"sn0", "switch", 2, 0, false});
       },
       [](StepView& s) { s.adapters.push_back({"switch", true, false, 1}); }, none, "m2:0"},
      {"an exclusive adapter is not shared",
       [](Machines& ms) {
         // Windows are free on both machines, yet both refuse for the same reason: m1's adapter is
         // already in use by one step, which rules out an exclusive request, and m2's is held
         // exclusively.
         ms.views[0].adapters.push_back({"sn0", "switch", 4, 1, false});
         ms.views[1].adapters.push_back({"sn0", "switch", 4, 0, true});
       },
       [](StepView& s) { s.adapters.push_back({"switch", true, true, 1}); }, none,
       "the adapter sn0 is held by another step"},
      {"a SETUP reservation keeps other steps off", none, none,
       [&](cm::MatchRules& r) { r.reservations.push_back(reservation("r1", RESERVATION_SETUP, now, now + 600, {"m1"})); },
       "m2:0"},
      {"an ACTIVE reservation keeps other steps off", none, none,
       [&](cm::MatchRules& r) {
         r.reservations.push_back(reservation("r1", RESERVATION_ACTIVE, now, now + 600, {"m1", "m2"}));
       },
       "the machine is reserved by r1"},
      {"ACTIVE_SHARED holds nothing against others", none, none,
       [&](cm::MatchRules& r) {
         r.reservations.push_back(reservation("r1", RESERVATION_ACTIVE_SHARED, now, now + 600, {"m1", "m2"}));
       },
       "m1:0"},
      {"a WAITING reservation against a step that ends before it", none, [&](StepView& s) { s.end = now + 60; },
       [&](cm::MatchRules& r) {
         // The step ends at now + 60, before the reservation starts at now + 120, so even a
         // machine named in the reservation may take it.
         r.reservations.push_back(reservation("r1", RESERVATION_WAITING, now + 120, now + 600, {"m1", "m2"}));
       },
       "m1:0"},
      {"a WAITING reservation against a step without a hard limit", none, none,
       [&](cm::MatchRules& r) {
         // The step has no end set, so it might still be running when the reservation starts. m1
         // is kept from it, and m2 lies outside the reservation.
         r.reservations.push_back(reservation("r1", RESERVATION_WAITING, now + 120, now + 600, {"m1"}));
       },
       "m2:0"},
      {"a bound step runs on its reservation's machines only", none,
       [&](StepView& s) {
         // The binding turns the usual rule round: the reserved machine m2 is the one allowed, and
         // m1 is refused for lying outside the reservation. The end at now + 60 is well within the
         // reservation.
         s.reservation = "r1";
         s.end = now + 60;
       },
       [&](cm::MatchRules& r) { r.reservations.push_back(reservation("r1", RESERVATION_ACTIVE, now, now + 600, {"m2"})); },
       "m2:0"},
      {"a bound step past its reservation's end", none,
       [&](StepView& s) {
         // The end lies 300 past the reservation's, so m2 refuses too. The text is still m1's
         // reason, because m1 comes first in the table; a separate test below shows the reason of
         // the reserved machine.
         s.reservation = "r1";
         s.end = now + 900;
       },
       [&](cm::MatchRules& r) { r.reservations.push_back(reservation("r1", RESERVATION_ACTIVE, now, now + 600, {"m2"})); },
       "the machine is not in the reservation r1"},
      {"a bound step past its reservation's end, which may be exceeded", none,
       [&](StepView& s) {
         s.reservation = "r1";
         s.end = now + 900;
       },
       [&](cm::MatchRules& r) {
         r.reservations.push_back(reservation("r1", RESERVATION_ACTIVE, now, now + 600, {"m2"}));
         // The same step and reservation as in the row before; this setting alone lifts the check
         // on the end, so m2 takes the step.
         r.reservation_can_be_exceeded = true;
       },
       "m2:0"},
      {"a bound step waits for its reservation", none, [](StepView& s) { s.reservation = "r1"; },
       [&](cm::MatchRules& r) { r.reservations.push_back(reservation("r1", RESERVATION_WAITING, now + 60, now + 600, {"m1"})); },
       "the reservation r1 is WAITING, not active"},
      {"a bound step waits while its reservation is set up", none, [](StepView& s) { s.reservation = "r1"; },
       [&](cm::MatchRules& r) { r.reservations.push_back(reservation("r1", RESERVATION_SETUP, now + 5, now + 600, {"m1"})); },
       "the reservation r1 is SETUP, not active"},
      {"a bound step runs in its shared reservation", none,
       [&](StepView& s) {
         s.reservation = "r1";
         s.end = now + 60;
       },
       [&](cm::MatchRules& r) {
         r.reservations.push_back(reservation("r1", RESERVATION_ACTIVE_SHARED, now, now + 600, {"m2"}));
       },
       "m2:0"},
  };
  for (RuleCase& c : cases) {
    Machines ms;
    // The plain machines must exist before the row's change runs, since those changes index the
    // first and second view or record.
    ms.add(2, 2).add(2, 2);
    c.machines(ms);
    StepView s = step(1, 1, 0);
    c.step(s);
    cm::MatchRules rules;
    c.rules(rules);
    Matcher m(ms.views, rules);
    EXPECT_EQ(outcome(m.place(s)), c.expected) << c.what;
  }
}

// With the reserved machine alone in the table, no earlier machine's reason can hide the one under
// test. The step ends at 900 and the reservation at 600.
TEST(MatcherTest, PastTheirEndTheRulesNameTheirMachine) {
  // A bound step whose end lies past its reservation's: the reservation's
  // own machine refuses it for that reason.
  Machines ms;
  ms.add(2, 2);
  cm::MatchRules rules;
  rules.reservations.push_back(reservation("r1", RESERVATION_ACTIVE, 0, 600, {"m1"}));
  StepView s = step(1, 1, 0);
  s.reservation = "r1";
  s.end = 900;
  Matcher m(ms.views, rules);
  EXPECT_EQ(outcome(m.place(s)), "the step would run past the end of the reservation r1");
}

TEST(MatcherTest, APlacedStepTakesItsConsumablesWindowsAndFloatingResources) {
  Machines ms;
  // Four slots and starters outlast the three steps placed below, so each refusal comes from the
  // resource under test and not from the class or the starters.
  ms.add(4, 4);
  ms.views[0].free_res["ConsumableMemory"] = 1024;
  ms.views[0].adapters.push_back({"sn0", "switch", 1, 0, false});
  cm::MatchRules rules;
  rules.floating_free["Seats"] = 1;
  Matcher m(ms.views, rules);
  StepView memory = step(1, 1, 0);
  memory.per_instance["ConsumableMemory"] = 1024;
  EXPECT_EQ(outcome(m.place(memory)), "m1:0");
  EXPECT_EQ(outcome(m.place(memory)), "ConsumableMemory: 1024 wanted per task, 0 free");
  StepView window = step(1, 1, 0);
  // The adapter is asked for by its name here, where the rows above gave its network; either one
  // selects it. The single window goes to the first step and the second finds none.
  window.adapters.push_back({"sn0", true, false, 1});
  EXPECT_EQ(outcome(m.place(window)), "m1:0");
  EXPECT_EQ(outcome(m.place(window)), "no free window on the adapter sn0");
  StepView seat = step(1, 1, 0);
  seat.floating["Seats"] = 1;
  EXPECT_EQ(outcome(m.place(seat)), "m1:0");
  EXPECT_EQ(outcome(m.place(seat)), "floating resource Seats: 1 wanted, 0 free");
  StepView alone = step(1, 1, 0);
  // One slot and one starter are still free, but the three steps placed above are on the machine,
  // so a step that does not share cannot go there.
  alone.not_shared = true;
  EXPECT_EQ(outcome(m.place(alone)), "the step wants machines to itself");
}

TEST(MatcherTest, TotalTasksWithBlockingTaskGeometryAndTasksPerNode) {
  struct Case {
    const char* what;
    std::vector<int> slots;  // per machine
    NodeView node;
    std::string expected;
  };
  std::vector<std::vector<int>> geometry;
  // An ASSERT, because the geometry rows below are built from the parsed groups and would test
  // nothing useful without them.
  ASSERT_TRUE(cm::parseGeometry("{(0,3) (1) (2,4)}", &geometry));
  // The values are, in order, minimum, maximum, instances, requirements, blocking, blocking
  // factor, geometry and tasks per node. The maximum of 1 does not bind unlimited blocking: with
  // 3, 1 and 4 slots the five tasks go 3, 1, 1 over three machines.
  NodeView unlimited{1, 1, 5, nullptr, BLOCKING_UNLIMITED, 0, {}, 0};
  // Five tasks in blocks of two make 2, 2 and a last block of 1. Five machines with one slot each
  // have slots enough in total, but none has room for a whole block.
  NodeView factor2{1, 1, 5, nullptr, BLOCKING_FACTOR, 2, {}, 0};
  // The groups hold 2, 1 and 2 tasks, five in all, and each needs a machine with that many slots.
  NodeView geo{3, 3, 5, nullptr, BLOCKING_UNSPECIFIED, 0, geometry, 0};
  // Two tasks go on every machine used, so m2 with its one slot is passed over. Two machines
  // satisfy the range of 1 to 3, and the total of 4 shows that the instances value of 2 does not
  // cap it.
  NodeView per_node{1, 3, 2, nullptr, BLOCKING_UNSPECIFIED, 0, {}, 2};
  std::vector<Case> cases = {
      {"unlimited blocking: as many as fit", {3, 1, 4}, unlimited, "m1:3 m2:1 m3:1"},
      {"unlimited blocking past every slot", {2, 2}, unlimited, "not enough machines are free"},
      {"blocks of two, the last what is left", {3, 3, 1}, factor2, "m1:2 m2:2 m3:1"},
      {"blocks of two need room for a whole block", {1, 1, 1, 1, 1}, factor2, "not enough machines are free"},
      {"each geometry group on a machine of its own", {2, 1, 2}, geo, "m1:2 m2:1 m3:2"},
      {"a group larger than every machine", {1, 1, 1}, geo, "not enough machines are free"},
      {"tasks per node on as many machines as have room", {2, 1, 2}, per_node, "m1:2 m3:2"},
      {"tasks per node where no machine has room", {1, 1}, per_node, "not enough machines are free"},
  };
  for (Case& c : cases) {
    Machines ms;
    // Slots and starters are equal, so both limits agree and the row's numbers can be read as the
    // room on each machine.
    for (int n : c.slots) ms.add(n, n);
    StepView s = step(1, 1, 0);
    s.nodes[0] = c.node;
    Matcher m(ms.views);
    cm::MatchResult r = m.place(s);
    EXPECT_EQ(outcome(r), c.expected) << c.what;
    // The placement is looked at after a success, since a refused step may have no node to index.
    // The task ids must come back grouped and ordered as in the geometry text.
    if (r.placed && !c.node.geometry.empty()) {
      EXPECT_EQ(r.placement.nodes[0].task_ids, geometry);
    }
  }
}

// A geometry reads when its ids run from 0 without a gap or a repeat: "(0) (0)" repeats 0 and "(0)
// (2)" lacks 1. Order inside a group and blanks are free, but text after the closing brace is
// refused.
TEST(MatcherTest, TaskGeometryText) {
  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {{"{(0,1) (2)}", true}, {" { ( 1 , 0 ) } ", true}, {"{(0) (0)}", false}, {"{(0) (2)}", false},
                        {"{}", false},         {"(0,1)", false},          {"{(0,)}", false},     {"{(0)} x", false},
                        {"{(a)}", false}};
  for (const Case& c : cases) {
    std::vector<std::vector<int>> groups;
    EXPECT_EQ(cm::parseGeometry(c.text, &groups), c.reads) << c.text;
  }
}

TEST(MatcherTest, TheShadowKeepsMachinesForAWaitingStepFromStepsThatEndTooLate) {
  Machines ms;
  ms.add(1, 1).add(1, 1);
  Matcher m(ms.views);
  // Keeps m1 until time 1000 for the waiting step; m2 stays open to everyone.
  m.setShadow({"m1"}, 1000);
  StepView late = step(1, 1, 0);
  late.end = 2000;
  // No end is set, so this step counts as one that may run past 1000.
  StepView forever = step(1, 1, 0);
  StepView short_one = step(1, 1, 0);
  short_one.end = 900;
  // The order of the three calls matters. The late step is kept off m1 and fills m2, which leaves
  // the endless one nowhere to go. The refusal takes nothing, so the step that ends at 900 still
  // finds m1 free.
  EXPECT_EQ(outcome(m.place(late)), "m2:0");
  EXPECT_EQ(outcome(m.place(forever)), "the machine is kept for a step that waits for more machines");
  EXPECT_EQ(outcome(m.place(short_one)), "m1:0");
}

}  // namespace
