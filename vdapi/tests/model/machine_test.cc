// Machines: the index (find, get, names), the two versions, the lists and
// their stanzas, the setters' rules and the wire form.
#include <gtest/gtest.h>

#include <cmath>

#include "vdapi/config/admin_file.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/attrs_machine.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/tests/model/machine_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

// Encodes `sent` under `word` and decodes it into `got` under the same word.
bool roundTrip(Context& sent, Context& got, int word) {
  vd_test::Encoder enc(word);
  // Failure on either side gives false, so a caller sees one result for the whole trip and can
  // stop before reading fields that were not filled.
  if (enc.s.route(&sent) != 1) return false;
  vd_test::Decoder d(enc.bytes(), word);
  // The pointer starts at `got` instead of null, so the decode fills the caller's object. Bytes
  // left over after it count as failure too, which catches an encoder and decoder that disagree on
  // length.
  Element* into = &got;
  return Element::route_decode(d.s, into) == 1 && d.atEnd();
}

// Adds nothing to its base but the suite name. Tests that need the configuration or the machine
// index use it; the plain TESTs further down build their VdMachine directly. Since the index is
// emptied after each test, counts here start from zero.
class MachineTest : public vd_test::MachineConfigDir {};

TEST_F(MachineTest, GetMachineFindsOrCreatesByResolvedName) {
  EXPECT_EQ(Machine::find_machine("node1"), nullptr);
  Machine* m = Machine::get_machine("node1");
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(m->type_name(), "VdMachine");
  EXPECT_EQ(m->sub_type(), kTypeMachine);
  struct Case {
    const char* name;
    bool same;
  };
  // Case, a domain suffix or the address makes no difference to which machine is found. The node2
  // row also creates the second machine, which the checks after the loop rely on.
  const Case kCases[] = {
      {"node1", true}, {"NODE1", true}, {"node1.test.example", true}, {"127.0.0.11", true}, {"node2", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Machine::get_machine(c.name) == m, c.same);
  }
  // Both calls may run in either order, because the loop has already created node2.
  EXPECT_EQ(Machine::find_machine("node2"), Machine::get_machine("node2"));
  EXPECT_EQ(Machine::machineCount(), 2);
  // An unknown name is never created; an empty one never matches.
  EXPECT_EQ(Machine::get_machine("no-such-host.invalid"), nullptr);
  EXPECT_EQ(Machine::get_machine(""), nullptr);
  EXPECT_EQ(Machine::find_machine(nullptr), nullptr);
  // Still 2, so the failed lookups left no entry behind.
  EXPECT_EQ(Machine::machineCount(), 2);
}

TEST_F(MachineTest, VersionsAndTransactionTotals) {
  Machine* a = Machine::get_machine("node1");
  Machine* b = Machine::get_machine("node2");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->getLastKnownVersion(), 0);
  a->setVersion(121);
  // The two versions are set to different values so that a setter writing into the other's place
  // would show up.
  a->setSenderVersion(90);
  EXPECT_EQ(a->getLastKnownVersion(), 121);
  EXPECT_EQ(a->getSenderVersion(), 90);
  a->transactionCounter().incrData(TransActionCounter::kInboundRun);
  b->transactionCounter().incrData(TransActionCounter::kInboundRun);
  b->transactionCounter().incrData(TransActionCounter::kInboundSucceeded);
  b->transactionCounter().incrData(99);  // ignored
  TransActionCounter total;
  // Sums over the machines in the index: 1 + 1 inbound runs, 0 + 1 inbound successes.
  Machine::get_transaction_data(&total);
  EXPECT_EQ(total.getData(TransActionCounter::kInboundRun), 2);
  EXPECT_EQ(total.getData(TransActionCounter::kInboundSucceeded), 1);
  EXPECT_EQ(total.getData(TransActionCounter::kOutboundStarted), 0);
}

TEST_F(MachineTest, ListsKeepTheirDuplicateRules) {
  VdMachine m("node1");
  EXPECT_EQ(m.append_feature("fast"), 1);  // after the release only the tree holds the new stanza
  EXPECT_EQ(m.append_feature("fast"), 1);
  m.features().insert(string("fast"));
  EXPECT_EQ(m.append_feature("fast"), 2);
  // One entry is from the first append and one from the direct insert, which skips the duplicate
  // check. The other appends found "fast" present and added nothing.
  EXPECT_EQ(m.features().size(), 2);
  VdConfig* stanza = VdConfig::find_stanza(string("fast"), vd::kFeatureStanza);
  ASSERT_NE(stanza, nullptr);
  stanza->rel_ref(nullptr);

  m.append_pool(7);
  EXPECT_EQ(m.append_pool(7), 1);
  EXPECT_EQ(m.pools().size(), 1);
  // Steps, unlike features and pools, keep duplicates, so the same id twice gives two entries.
  m.append_step("node1.1.0");
  m.append_step("node1.1.0");
  EXPECT_EQ(m.steps().size(), 2);

  StringVectorElement words;
  words.append(string("big"));
  words.append(string("gpu"));
  // Setting replaces the list: the two "fast" entries go and "big" and "gpu" remain. Had it
  // appended, the size would be 4.
  m.set_feature_list(&words);
  EXPECT_EQ(m.features().size(), 2);
  m.append_feature_list(nullptr);
  m.append_step_list(nullptr);
  EXPECT_EQ(m.features().size(), 2);
  // A null list empties the steps when set, whereas appending null changes nothing.
  m.set_step_list(nullptr);
  EXPECT_EQ(m.steps().size(), 0);
}

TEST_F(MachineTest, HierarchicalDelayAndReInit) {
  const struct {
    // NAN compares false with everything, so a plain `< 0` test would let it through. It has to be
    // stored as 0.0 like the negative value.
    double in, stored;
  } kCases[] = {{-1.5, 0.0}, {0.0, 0.0}, {NAN, 0.0}, {2.5, 2.5}};
  VdMachine m("node1");
  for (const auto& c : kCases) {
    m.set_hierarchical_level_delay(c.in);
    EXPECT_EQ(m.hierarchicalLevelDelay(), c.stored) << c.in;
    // A received value is stored by the same rule.
    m.set_hierarchical_level_delay(9.0);
    // The 9.0 stored just before ensures that a 0.0 read back comes from this insert and is not
    // left over from the setter above.
    EXPECT_EQ(m.insert(vd::kSpecMachineHierarchicalDelay, Element::allocate_float(c.in)), 1);
    EXPECT_EQ(m.hierarchicalLevelDelay(), c.stored) << c.in;
  }
  EXPECT_EQ(VdMachine::default_is_initialized(), 0);
  EXPECT_EQ(m.reInit(), 0);

  // Only sub_type() differs from a plain VdMachine, so the result of reInit() changing from 0 to 1
  // depends on that virtual call.
  struct FeatureMachine : VdMachine {
    int sub_type() const override { return vd::kFeatureStanza; }
  } hybrid;
  EXPECT_EQ(hybrid.reInit(), 1);
}

TEST(VdMachineResources, DisplayMarksAndWalk) {
  VdMachine m("node1");
  EXPECT_EQ(m.getFirstResource(), nullptr);
  EXPECT_EQ(m.getNextResource(), nullptr);
  auto* cpus = new VdResource(string("ConsumableCpus"), 8);
  cpus->setInUse(3);
  cpus->setFromStartd(1);
  auto* lic = new VdResource(string("licX"), 2);
  lic->setGenerated(1);
  lic->setInUse(5);  // more in use than there is: nothing available
  m.resources().append(cpus);
  m.resources().append(lic);
  SimpleVector<string> scheduleBy(0, 5);
  // Lower case on purpose: the name must still match "ConsumableCpus", which therefore gets no `<`
  // mark.
  scheduleBy.insert(string("consumablecpus"));
  const struct {
    VdResource* r;
    const char* text;
    int flags;
  } kCases[] = {{cpus, "ConsumableCpus+(5,8)", VdResource::kFromStartd},
                {lic, "licX*<(0,2)", VdResource::kNotScheduledBy | VdResource::kGenerated}};
  // The pair is what is available, then the total: 8 - 3 gives (5,8), while 2 - 5 is held at zero
  // and gives (0,2). The marks before it match the returned flags: `+` for kFromStartd, `*` for
  // kGenerated, `<` for kNotScheduledBy.
  for (const auto& c : kCases) {
    string text;
    EXPECT_EQ(c.r->display(text, &scheduleBy), c.flags);
    EXPECT_STREQ(text.c_str(), c.text);
  }
  // The walk takes no cursor argument, so its position is kept between calls. Start with
  // getFirstResource, and do not interleave two walks over one machine.
  EXPECT_EQ(m.getFirstResource(), cpus);
  EXPECT_EQ(m.getNextResource(), lic);
  EXPECT_EQ(m.getNextResource(), nullptr);

  auto* policy = new VdRunpolicy();
  policy->setMaxStarters(4);
  m.setCurrentRunpolicy(policy);
  m.addCurrentRunpolicy(new VdRunpolicy());  // one is held: the new one goes
  EXPECT_EQ(m.runPolicy(), policy);
}

TEST(VdMachineAdapters, SwitchAdaptersIncludeAggregateMembers) {
  VdMachine m("node1");
  EXPECT_EQ(m.switchAdapterType(), vd::kNoSwitchAdapter);
  m.adapters().append(new VdAdapter());
  auto* aggregate = new VdAdapter();
  aggregate->members().append(new VdSwitchAdapter());
  m.adapters().append(aggregate);
  m.adapters().append(new VdSwitchAdapter());
  SimpleVector<VdSwitchAdapter*> found(0, 4);
  // Three adapters were appended directly. The plain one does not count, the aggregate contributes
  // its member, and the last counts itself, which makes 2.
  EXPECT_EQ(m.getSwitchAdapters(found), 2);
  EXPECT_EQ(m.switchAdapterType(), vd::kTypeVdSwitchAdapter);
  // The first switch adapter decides: one counting rCxt blocks makes 94.
  found[0]->rcxtBlocks(16);
  // `found` holds pointers to the machine's own adapters, so the change made through found[0] is
  // visible here.
  EXPECT_EQ(m.switchAdapterType(), vd::kAdapterRcxt);
}

TEST(VdMachineWire, RoundTripsWhatMachineDaemonsReport) {
  VdMachine sent("node1");
  sent.set_architecture(string("x86_64"));
  sent.set_cpus(8);
  sent.set_real_memory(64000);
  // 1.25 has an exact binary form, so the check after the trip can compare for equality.
  sent.set_load_average(1.25);
  sent.set_startd_state(string("Idle"));
  sent.append_step("node1.4.0");
  sent.setScheddFigure(VdMachine::kHeld, 3);
  sent.setScheddState(2);
  sent.setWord(VdMachine::kSubmitOnly, 1);
  sent.setWord(VdMachine::kEnforcedSteps, 63);
  // 1ULL << 40 does not fit in 32 bits, so a total cut short on the wire would not compare equal.
  sent.resources().append(new VdResource(string("ConsumableMemory"), 1ULL << 40));
  auto* policy = new VdRunpolicy();
  auto* rc = new VdRunclass();
  rc->name() = "short";
  rc->setSlots(2);
  policy->runClasses().append(rc);
  policy->expression(VdRunpolicy::kStart) = string("LoadAvg < 2");
  sent.setCurrentRunpolicy(policy);
  // Starts without a name or any of the values above, so what the checks find was decoded.
  VdMachine got;
  ASSERT_TRUE(roundTrip(sent, got, 0x23000013));
  EXPECT_STREQ(got.name().c_str(), "node1");
  EXPECT_STREQ(got.architecture().c_str(), "x86_64");
  EXPECT_EQ(got.cpus(), 8);
  EXPECT_EQ(got.realMemory(), 64000);
  EXPECT_EQ(got.loadAverage(), 1.25);
  EXPECT_STREQ(got.startdState().c_str(), "Idle");
  EXPECT_EQ(got.steps().size(), 1);
  EXPECT_EQ(got.scheddFigure(VdMachine::kHeld), 3);
  EXPECT_EQ(got.word(VdMachine::kSubmitOnly), 1);
  EXPECT_EQ(got.word(VdMachine::kEnforcedSteps), 63);
  // No value was set under kWordCount, and asking for it gives 0.
  EXPECT_EQ(got.word(VdMachine::kWordCount), 0);
  EXPECT_STREQ(VdMachine::scheddStateName(got.scheddState()), "Draining");
  // A state number without a name of its own gives "Unknown".
  EXPECT_STREQ(VdMachine::scheddStateName(5), "Unknown");
  ASSERT_NE(got.getFirstResource(), nullptr);
  EXPECT_EQ(got.getFirstResource()->total(), 1ULL << 40);
  ASSERT_NE(got.runPolicy(), nullptr);
  EXPECT_EQ(got.runPolicy()->runClasses().count(), 1);
  EXPECT_STREQ(got.runPolicy()->expression(VdRunpolicy::kStart).c_str(), "LoadAvg < 2");
}

}  // namespace
