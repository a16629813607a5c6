// The matcher over fixture tables: machines, one step each, the placement
// or the first failing rule.
#include <gtest/gtest.h>

#include "negotiator/matcher.h"
#include "vdapi/model/vd_machine.h"

namespace {

using cm::MachineView;
using cm::Matcher;
using cm::NodeView;
using cm::StepView;

// Machines named m1, m2 ... with `slots` of class "short", `starters`
// each (negative: none), `memory` MB each.
struct Machines {
  std::vector<std::shared_ptr<VdMachine>> records;
  std::vector<MachineView> views;
  Machines& add(int slots, int starters, long long memory = 1024, const std::string& start = "") {
    std::string name = "m" + std::to_string(views.size() + 1);
    records.push_back(std::shared_ptr<VdMachine>(new VdMachine(string(name.c_str())), [](VdMachine* m) { vd::freeElement(m); }));
    records.back()->set_real_memory(memory);
    MachineView v;
    v.name = name;
    v.record = records.back().get();
    v.free_class["short"] = slots;
    v.free_starters = starters;
    if (!start.empty()) v.start = cm::scanShared(start, nullptr);
    views.push_back(v);
    return *this;
  }
};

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
  if (!r.placed) return r.reason;
  std::string out;
  for (const auto& n : r.placement.nodes)
    for (const auto& m : n.machines) out += (out.empty() ? "" : " ") + m.first + ":" + std::to_string(m.second);
  return out;
}

TEST(MatcherTest, PlacesOrGivesTheFirstFailingRule) {
  struct Case {
    const char* what;
    Machines machines;
    StepView step;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"a serial step on the first machine", Machines().add(1, 1).add(1, 1), step(1, 1, 0), "m1:0"});
  cases.push_back({"requirements true", Machines().add(1, 1, 512).add(1, 1, 4096), step(1, 1, 0, "(Memory >= 2048)"),
                   "m2:0"});
  cases.push_back({"requirements true nowhere", Machines().add(1, 1, 512), step(1, 1, 0, "(Memory >= 2048)"),
                   "the requirements are not met"});
  cases.push_back({"no free class slot", Machines().add(0, 4), step(1, 1, 0), "no free slot of the class"});
  cases.push_back({"no free starter", Machines().add(4, 0), step(1, 1, 0), "no free starter"});
  cases.push_back({"a class not offered", Machines().add(1, 1), step(1, 1, 0, "", "long"),
                   "the class \"long\" is not offered"});
  cases.push_back({"total tasks spread over the most machines", Machines().add(2, 2).add(2, 2).add(2, 2),
                   step(1, 3, 4), "m1:2 m2:1 m3:1"});
  cases.push_back({"fewer machines than the maximum", Machines().add(4, 4).add(0, 4), step(1, 2, 3), "m1:3"});
  cases.push_back({"below the minimum of machines", Machines().add(4, 4).add(0, 4), step(2, 2, 2),
                   "no free slot of the class"});
  cases.push_back({"slots per instance", Machines().add(2, 8).add(1, 8), step(2, 2, 4), "not enough machines are free"});
  cases.push_back({"START false for the step", Machines().add(1, 1, 1024, "(Memory > 4096)").add(1, 1),
                   step(1, 1, 0), "m2:0"});
  for (Case& c : cases) {
    Matcher m(c.machines.views);
    EXPECT_EQ(outcome(m.place(c.step)), c.expected) << c.what;
  }
}

TEST(MatcherTest, APlacedStepHoldsItsSlotsForTheNextOne) {
  Machines ms;
  ms.add(1, 1).add(1, 1);
  Matcher m(ms.views);
  EXPECT_EQ(outcome(m.place(step(1, 1, 0))), "m1:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0))), "m2:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0))), "no free slot of the class");
}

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
  ms.views[0].free_class.clear();
  ms.views[0].all_classes = true;
  Matcher m(ms.views);
  EXPECT_EQ(outcome(m.place(step(1, 1, 0, "", ""))), "m1:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0, "", "long"))), "m1:0");
  EXPECT_EQ(outcome(m.place(step(1, 1, 0, "", "long"))), "no free starter");
}

}  // namespace
