// The machine's offer: the CLASS and RESOURCES lists and the admission of
// one step against what the running steps hold.
#include <gtest/gtest.h>

#include "startd/machine_offer.h"

namespace {

using startd::CountMap;

// Keys come back in lower case, which is why "a(1) A(2)" is refused: both entries name the same
// key. An empty text is a valid empty list, and a count of 0 is kept as an entry.
TEST(MachineOffer, CountLists) {
  struct Case {
    const char* text;
    bool ok;
    CountMap want;
  } const kCases[] = {
      {"", true, {}},
      {"short(2) Long(1)", true, {{"short", 2}, {"long", 1}}},
      {"  ConsumableMemory(2048)  ", true, {{"consumablememory", 2048}}},
      {"zero(0)", true, {{"zero", 0}}},
      {"short", false, {}},
      {"short()", false, {}},
      {"short(-1)", false, {}},
      {"(3)", false, {}},
      {"short(2x)", false, {}},
      {"a(1) A(2)", false, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    CountMap got;
    std::string why;
    EXPECT_EQ(startd::parseCountList(c.text, got, &why), c.ok);
    // A refused text must give a reason, but what it leaves in the map is not checked.
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Amounts held and asked are added and compared with the offer: 40 + 60 = 100 still fits, 41 + 60
// = 101 does not. A floating resource passes although the machine's own resources lack it.
TEST(MachineOffer, Admission) {
  startd::MachineOffer every;
  every.maxStarters = 2;
  every.resources = {{"consumablememory", 100}};
  every.floating = {"licenses"};
  // A copy, so both offers share the starter limit and resources and differ in their classes
  // alone.
  startd::MachineOffer classes = every;
  classes.everyClass = false;
  classes.classSlots = {{"short", 1}};
  struct Case {
    const char* name;
    const startd::MachineOffer* offer;
    startd::MachineLoad load;
    startd::StepDemand demand;
    bool fits;
  } const kCases[] = {
      {"empty machine", &every, {}, {"", {}}, true},
      {"any class when CLASS is unset", &every, {}, {"whatever", {}}, true},
      {"MAX_STARTERS reached", &every, {2, {}, {}}, {"", {}}, false},
      {"class not offered", &classes, {}, {"long", {}}, false},
      {"class offered, case apart", &classes, {}, {"SHORT", {}}, true},
      {"class slot taken", &classes, {1, {{"short", 1}}, {}}, {"short", {}}, false},
      {"resource fits exactly", &every, {1, {}, {{"consumablememory", 40}}}, {"", {{"consumablememory", 60}}}, true},
      {"resource too large", &every, {1, {}, {{"consumablememory", 41}}}, {"", {{"consumablememory", 60}}}, false},
      {"resource not offered", &every, {}, {"", {{"consumablecpus", 1}}}, false},
      {"a zero amount asks nothing", &every, {}, {"", {{"consumablecpus", 0}}}, true},
      {"a floating resource is the cluster's", &every, {}, {"", {{"licenses", 3}}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null result means the step is admitted; the wording of a refusal is not compared.
    EXPECT_EQ(startd::admissionRefusal(*c.offer, c.load, c.demand) == nullptr, c.fits);
  }
}

TEST(MachineOffer, CountsRoundTrip) {
  CountMap m = {{"consumablecpus", 4}, {"consumablememory", 2048}};
  // Comparing maps rather than texts leaves the written form free, as long as parsing restores the
  // same counts.
  EXPECT_EQ(startd::parseCounts(startd::formatCounts(m)), m);
  EXPECT_TRUE(startd::parseCounts("").empty());
}

}  // namespace
