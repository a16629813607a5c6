// The machine family's records on the wire: each round-trips by its type
// code to the same bytes; lists of classes and machines travel inside
// their answers; a modification value must be a plain one.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/cluster_resource.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/machine_return_data.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/schedd_perf_data.h"
#include "vdapi/model/schedule_records.h"
#include "vdapi/model/attrs_machine.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/zrm_stat.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Decoder;
using vd_test::Encoder;

// Returns null when the decode fails, leaves bytes unread, or yields something other than a
// Context. Since back starts as null, route_decode has to make the object from the type code in
// the bytes. The caller frees the result with vd::freeElement.
Context* decodeByType(const vd_test::Bytes& bytes) {
  Decoder d(bytes);
  Element* back = nullptr;
  if (Element::route_decode(d.s, back) != 1 || !d.atEnd()) return nullptr;
  return dynamic_cast<Context*>(back);
}

// Each maker sets a few fields away from their defaults, and the loop below encodes the record,
// decodes it by type and encodes the result again. Comparing the two byte strings saves a
// field-by-field check per record. It cannot notice a field that is never sent, because both
// encodings then lack it alike; AnswersCarryTheirLists looks inside a decoded object for that
// reason.
TEST(MachineRecords, EachRoundTripsToTheSameBytes) {
  vd::installMachineTypes();
  const std::vector<std::function<Context*()>> makers = {
      [] {
        auto* c = new VdCancelParms();
        c->userList().insert(string("alice"));
        c->jobList().insert(string("node1.4"));
        c->text() = "no longer needed";
        c->userName() = "alice";
        return c;
      },
      [] {
        auto* h = new VdHoldParms();
        h->setHoldType(HOLD_TYPE_RELEASE);
        h->stepList().insert(string("node1.4.0"));
        return h;
      },
      [] {
        auto* p = new VdPrioParms();
        p->setPrioType(VdPrioParms::kAdjust);
        p->setValue(-5);
        return p;
      },
      [] {
        auto* f = new VdFavorjobParms();
        f->setFavorType(VdFavorParms::kUnfavor);
        f->stepList().insert(string("node1.4.0"));
        return f;
      },
      [] {
        auto* m = new VdModifyParms();
        m->add(MODIFY_CLASS, Element::allocate_string(string("long")), string("long"));
        // 1LL << 34 is 17179869184, which is 16 times 2^30 and so agrees with the text "16G". It
        // does not fit in 32 bits. The kModifyHard bit is or-ed into the key, so the key has to
        // travel with that bit intact.
        m->add(MODIFY_CONSUMABLE_MEMORY | kModifyHard, Element::allocate_int64(1LL << 34), string("16G"));
        m->stepList().insert(string("node1.4.0"));
        return m;
      },
      [] {
        auto* c = new CtlParms();
        c->setOp(CtlParms::DRAINCLASS);
        c->classList().insert(string("short"));
        return c;
      },
      [] {
        auto* r = new VdMakeReservationParms();
        r->setMethod(VdMakeReservationParms::kJobStep);
        r->stepId() = "node1.4.0";
        return r;
      },
      [] {
        auto* r = new Reservation();
        r->createRid(string("node1"), 9);
        r->users().insert(string("bob"));
        // 2^33 is 8589934592, and its low 32 bits are all zero. A receiver that kept only those
        // bits would hold 0 and fail the byte comparison.
        r->setStartTime(1LL << 33);
        return r;
      },
      [] {
        auto* c = new VdClass();
        c->name() = "short";
        c->addRequirement(string("ConsumableCpus"), 2);
        c->setLimit(VdClass::kCpu, 1, 1LL << 40);
        return c;
      },
      [] {
        auto* p = new ScheddPerfData();
        p->setValue(ScheddPerfData::kTransactions3, 77);
        return p;
      },
      [] {
        auto* u = new CkptUpdateData();
        u->stepId() = "node1.4.0";
        u->setEvent(CkptUpdateData::kEndCompleted);
        u->setWord(3, 1);
        u->setRemoteRoute(new RemoteCmdParms());
        return u;
      },
      [] {
        auto* z = new ZrmStat();
        z->setCpuTotal(1LL << 36);
        z->setAnswer(ZrmStat::kNotEnforced);
        return z;
      },
      [] { return new Size3D(2, 4, 8); },
      [] {
        auto* r = new StepScheduleResult();
        r->addReason(string("not enough free slots"));
        return r;
      },
      [] {
        auto* b = new VdBindParms();
        b->reservationId() = "node1.3.r";
        b->setUnbind(1);
        return b;
      },
      [] {
        auto* u = new CkptUpdateData();
        u->stepId() = "node1.4.0";
        u->message() = "checkpoint written";
        // The update record is nested in the answer, and only the answer goes back to the loop to
        // be freed.
        auto* r = new CkptReturnData(u);
        r->setFlags(1);
        r->setRc(0);
        return r;
      },
      [] { return new ClusterFile(string("/home/a/in"), string("/scratch/in")); },
      [] { return new FloatingResource(string("licA"), 1ULL << 63); },
      [] {
        auto* q = new QclassReturnData(0);
        auto* c = new VdClass();
        c->name() = "long";
        c->setMaxSlots(4);
        // A filled class inside the answer makes the round trip cover a list of whole records
        // beside the plain list of names.
        q->classes().append(c);
        q->names().insert(string("long"));
        return q;
      },
      [] {
        auto* q = new QmachineReturnData();
        auto* m = new VdMachine(string("node2"));
        m->set_cpus(4);
        q->machines().append(m);
        return q;
      },
      [] {
        auto* m = new ModifyReturnData();
        m->errorStrings().insert(string("class long is not allowed"));
        m->errorCodes().insert(-3);
        return m;
      },
  };
  // A new record type joins the check by adding a maker above; nothing in this loop depends on a
  // particular type.
  for (auto& make : makers) {
    Context* sent = make();
    SCOPED_TRACE(sent->type_name());
    Encoder enc;
    ASSERT_EQ(enc.s.route(sent), 1);
    Context* back = decodeByType(enc.bytes());
    // This has to stop the test, since the lines below use back without another check.
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sub_type(), sent->sub_type());
    // Encoding the decoded object is what exposes a value lost or misplaced on reading: it would
    // be missing from these bytes or stand elsewhere in them.
    Encoder again;
    ASSERT_EQ(again.s.route(back), 1);
    EXPECT_EQ(again.bytes(), enc.bytes());
    vd::freeElement(back);
    vd::freeElement(sent);
  }
}

// An answer that dropped its classes on sending would still give equal bytes twice, so here the
// decoded object is opened: it must hold one class, named "long", with 4 slots.
TEST(MachineRecords, AnswersCarryTheirLists) {
  vd::installMachineTypes();
  QclassReturnData q(0);
  auto* c = new VdClass();
  c->name() = "long";
  c->setMaxSlots(4);
  q.classes().append(c);
  Encoder enc;
  ASSERT_EQ(enc.s.route(&q), 1);
  Context* back = decodeByType(enc.bytes());
  auto* got = dynamic_cast<QclassReturnData*>(back);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->classes().count(), 1);
  // A null cursor makes next() start at the head of the list.
  UiLink<VdClass>* cursor = nullptr;
  VdClass* first = got->classes().list().next(cursor);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name().c_str(), "long");
  EXPECT_EQ(first->maxSlots(), 4);
  vd::freeElement(back);
}

// What a queue daemon fills itself never comes from a client, and the
// route back to another cluster travels only between queue daemons.
TEST(MachineRecords, FieldsOnlyTheirOwnDestinationTakes) {
  // One record is sent under two route words. The step id must arrive under both, while number,
  // host and administrator arrive only under the word for the central manager. Under the word for
  // the queue daemon they keep the receiver's starting values: 0, an empty text and 0.
  VdMakeReservationParms sent;
  sent.setNumber(99);
  sent.host() = "forged";
  sent.setAdministrator(1);
  sent.stepId() = "node1.4.0";
  // The two words share their last argument, 123, and differ only in writer and destination, so
  // any difference in what arrives comes from those two.
  const int kToQueueDaemon = vd::routeWord(vd::kWriterLibraryClient, vd::kDestQueueDaemon, 123);
  const int kToCentralManager = vd::routeWord(vd::kWriterQueueDaemon, vd::kDestCentralManager, 123);
  for (int word : {kToQueueDaemon, kToCentralManager}) {
    // Writer and reader use the same word, so the test fixes what arrives, not which of the two
    // sides leaves a field out.
    Encoder enc(word);
    ASSERT_EQ(enc.s.route(&sent), 1);
    Decoder d(enc.bytes(), word);
    VdMakeReservationParms got;
    // With into already pointing at an object, route_decode fills that object instead of making
    // one. Whatever is not taken from the bytes therefore shows as the default value of got.
    Element* into = &got;
    ASSERT_EQ(Element::route_decode(d.s, into), 1);
    bool cm = word == kToCentralManager;
    EXPECT_EQ(got.number(), cm ? 99 : 0);
    EXPECT_STREQ(got.host().c_str(), cm ? "forged" : "");
    EXPECT_EQ(got.administrator(), cm ? 1 : 0);
    EXPECT_STREQ(got.stepId().c_str(), "node1.4.0");
  }

  // The second half does the same for a nested record: when the route is not taken, remoteRoute()
  // stays null rather than pointing at an empty record.
  CkptUpdateData u;
  u.setRemoteRoute(new RemoteCmdParms());
  u.remoteRoute()->origClusterName() = "east";
  const struct {
    int word;
    bool route;
  } kWords[] = {{0x22000092, true}, {0x2300005D, false}, {0x2800005D, false}};
  for (const auto& w : kWords) {
    Encoder enc(w.word);
    ASSERT_EQ(enc.s.route(&u), 1);
    Decoder d(enc.bytes(), w.word);
    CkptUpdateData got;
    Element* into = &got;
    ASSERT_EQ(Element::route_decode(d.s, into), 1);
    EXPECT_EQ(got.remoteRoute() != nullptr, w.route) << std::hex << w.word;
  }
}

// Seven fields are copied: six texts and the socket port. The source also sets queryOrigCmd to 31
// and targetHostName to "node9", so that the copy's -1 and empty text prove these two are left
// out. The copy is a separate object that the caller deletes.
TEST(MachineRecords, RouteCopyTakesTheSevenRouteFields) {
  RemoteCmdParms r;
  r.origClusterName() = "east";
  r.remoteClusterName() = "west";
  r.routeText() = "east>west";
  r.origHostName() = "login1";
  r.localOutboundSchedd() = "gw-east";
  r.remoteInboundSchedd() = "gw-west";
  r.setSocketPort(4001);
  r.setQueryOrigCmd(31);
  r.targetHostName() = "node9";
  RemoteCmdParms* c = r.routeCopy();
  // The table points into the copy itself, so it may be used only until c is deleted. Its last row
  // expects an empty text, being the one field here that is not copied.
  const std::pair<string*, const char*> kCopied[] = {
      {&c->origClusterName(), "east"},     {&c->remoteClusterName(), "west"},   {&c->routeText(), "east>west"},
      {&c->origHostName(), "login1"},      {&c->localOutboundSchedd(), "gw-east"}, {&c->remoteInboundSchedd(), "gw-west"},
      {&c->targetHostName(), ""},
  };
  for (const auto& f : kCopied) EXPECT_STREQ(f.first->c_str(), f.second);
  EXPECT_EQ(c->socketPort(), 4001);
  EXPECT_EQ(c->queryOrigCmd(), -1);
  delete c;
}

// processData chooses a hook by the event number. Each override returns a number of its own, so
// the result tells which hook ran. Events 2 and 3 share the end hook and both give 12; 5 and -1
// give 0, which no hook returns.
TEST(MachineRecords, CheckpointEventsGoToTheirHooks) {
  struct Hooks : CkptUpdateData {
    int processCkptStart(Step*) override { return 11; }
    int processCkptEnd(Step*) override { return 12; }
    int processCkptStartFail(Step*) override { return 13; }
    int requestCkpt(Step*) override { return 10; }
  } u;
  const int kExpected[][2] = {{0, 10}, {1, 11}, {2, 12}, {3, 12}, {4, 13}, {5, 0}, {-1, 0}};
  for (const auto& e : kExpected) {
    u.setEvent(e[0]);
    // The overrides ignore their step, so a null one will do.
    EXPECT_EQ(u.processData(nullptr), e[1]) << e[0];
  }
}

// The result is the operation or a negative code: -1 for purge without a machine, -3 for capture
// without an event name, -2 for words that form no command, extra words included. Names after a
// keyword can change the operation: "drain startd" is DRAINSTARTD, but with "short long" added it
// becomes DRAINCLASS with two classes listed.
TEST(MachineRecords, ControlKeywords) {
  const struct {
    std::vector<const char*> words;
    int op;
    int listed;  // classes, machines or 1 for an event name
  } kCases[] = {
      {{"start"}, CtlParms::START, 0},
      {{"start", "drained"}, CtlParms::START_DRAINED, 0},
      {{"stop"}, CtlParms::SHUTDOWN, 0},
      {{"drain"}, CtlParms::DRAIN, 0},
      {{"drain", "startd"}, CtlParms::DRAINSTARTD, 0},
      {{"drain", "schedd"}, CtlParms::DRAINSCHEDD, 0},
      {{"drain", "startd", "short", "long"}, CtlParms::DRAINCLASS, 2},
      {{"resume", "startd", "allclasses"}, CtlParms::RESUMECLASS, 1},
      {{"resume", "schedd"}, CtlParms::RESUMESCHEDD, 0},
      {{"purge", "node1", "node2"}, CtlParms::PURGE, 2},
      {{"capture", "ev1"}, CtlParms::CAPTURE, 1},
      {{"version"}, CtlParms::VERSION, 0},
      {{"purgeschedd"}, CtlParms::PURGESCHEDD, 0},
      {{"purge"}, -1, 0},
      {{"capture"}, -3, 0},
      {{"restart"}, -2, 0},
      {{"stop", "now"}, -2, 0},
      {{"drain", "schedd", "x"}, -2, 0},
      {{"drain", "everything"}, -2, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.words[0]);
    // The first entry stands for the program name, so the command words begin at index 1. The
    // casts only suit the parameter type: the pointers lead to string literals, which must not be
    // written to.
    std::vector<char*> argv = {const_cast<char*>("vdctl")};
    for (const char* w : c.words) argv.push_back(const_cast<char*>(w));
    CtlParms p;
    EXPECT_EQ(p.setCtlParms(static_cast<int>(argv.size()), argv.data(), 1), c.op);
    // The sum counts entries wherever they were stored. For refused commands it must be 0, so
    // "drain schedd x" may not leave its "x" behind in a list.
    int listed = p.classList().size() + p.machineList().size() + (p.eventName().length() > 0 ? 1 : 0);
    EXPECT_EQ(listed, c.listed);
  }
  // A count of 1 means no word follows the program name; the answer is -2 even with a null argv.
  CtlParms p;
  EXPECT_EQ(p.setCtlParms(1, nullptr, 0), -2);
}

TEST(MachineRecords, ModificationValuesMustBePlain) {
  VdModifyParms m;
  m.add(MODIFY_ACCOUNT, Element::allocate_string(string("a1")), string("a1"));
  Encoder enc;
  ASSERT_EQ(enc.s.route(&m), 1);
  Context* back = decodeByType(enc.bytes());
  auto* got = dynamic_cast<VdModifyParms*>(back);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(got->values().size(), 1);
  string text;
  EXPECT_STREQ(got->values()[0]->to_string(text).c_str(), "a1");
  vd::freeElement(back);

  // An element vector holding a context is no modification value.
  ElementVectorElement values;
  values.append(new VdClass());
  VdModifyParms into;
  // A single integer is refused for this field, which takes a vector of values.
  EXPECT_EQ(into.insert(vd::kSpecCmdModifyValues, Element::allocate_int(1)), 0);
  // Looking the field up gives direct access to its setter, so the element vector can be offered
  // without first encoding it.
  const vd::Field* f = vd::findField(into.fields(), vd::kSpecCmdModifyValues);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->set(into, &values), 0);
  // A refused vector must leave the record as it was, with no values taken over.
  EXPECT_EQ(into.values().size(), 0);
}

}  // namespace
