#include "vdapi/model/context.h"

#include <gtest/gtest.h>

#include "common/context_list.h"
#include "vdapi/model/field_types.h"
#include "vdapi/model/resource_req.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/task_types.h"
#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::cat;
using vd_test::Decoder;
using vd_test::Encoder;
using vd_test::Probe;
using vd_test::put;
using vd_test::TestScope;
using vd_test::words;

Probe* filled() {
  Probe* p = new Probe();
  p->number_ = 7;
  p->name_ = "seven";
  p->stage_ = 0x100000000LL;
  p->env_ = "HOME=/u/x";
  p->modern_ = 1;
  p->cm_only_ = 3;
  p->ratio_ = 0.5;
  p->ints_.insert(4);
  p->texts_.insert("t");
  return p;
}

// Which attributes travel under each word: the destination mask, the
// store-only and private marks (route word 0 is a dump: everything but
// those two).
TEST(Context, EncodingSelectsByRouteWord) {
  Probe::install();
  struct Row {
    int word;
    bool stage, env, cm_only;
  };
  const Row rows[] = {
      {0, false, false, true},
      {vd::kRouteJobQueue, true, true, false},
      {vd::kRouteHistory, false, true, false},
      {0x23000007, false, false, true},
      {0x24000003, false, true, false},
      {vd::kRouteQueryAnswer, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    Probe* p = filled();
    Encoder enc(r.word);
    ASSERT_EQ(enc.s.route(p), 1);
    Probe back;
    Element* e = &back;
    Decoder d(enc.bytes(), r.word);
    ASSERT_EQ(Element::route_decode(d.s, e), 1);
    EXPECT_EQ(back.number_, 7);
    EXPECT_EQ(back.name_, "seven");
    EXPECT_EQ(back.stage_ != 0, r.stage);
    EXPECT_EQ(!back.env_.empty(), r.env);
    EXPECT_EQ(back.cm_only_ != 0, r.cm_only);
    EXPECT_EQ(back.ratio_, 0.5);
    EXPECT_EQ(back.texts_[0], "t");
    vd::freeElement(p);
  }
}

// The wire form of a context, byte for byte: type, (number, element)...,
// end tag.
TEST(Context, WireForm) {
  Probe::install();
  Probe p;
  p.number_ = 1;
  Encoder enc(vd::routeWord(2, vd::kDestMachineDaemon, 0));
  ASSERT_EQ(enc.s.route(&p), 1);
  Bytes want = words({900, 91001, 0x1D, 1, 91002, 55, 0, 91004, 55, 0, 91005, 0x1D, 0, 91008, 21, 0, 0, 91009, 23, 0,
                      91010, 24, 0, 4001});
  EXPECT_EQ(enc.bytes(), want);
}

// Security: a field a destination does not get cannot be set by a peer
// that sends it anyway. The store-only stage arrives under the central
// manager's word and under word 0 and is dropped; under the job queue's
// own word it is taken.
TEST(Context, StoreOnlyAndMaskedFieldsAreDroppedOnDecode) {
  Probe::install();
  Probe sender;
  sender.stage_ = 5;
  sender.cm_only_ = 9;
  Encoder enc(vd::kRouteJobQueue);
  ASSERT_EQ(enc.s.route(&sender), 1);
  // The bytes carry the stage; cm_only is not sent under 0x26, so add it by
  // hand before the end tag, as a hostile peer would.
  Bytes wire = enc.bytes();
  wire.resize(wire.size() - 4);
  wire = cat(wire, words({91006, 0x1D, 9, 4001}));
  struct Row {
    int word;
    long long stage;
    int cm_only;
  };
  const Row rows[] = {
      {vd::kRouteJobQueue, 5, 0},
      {0x23000007, 0, 9},
      {0, 0, 9},
      {0x24000003, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.word);
    Probe back;
    Element* e = &back;
    Decoder d(wire, r.word);
    ASSERT_EQ(Element::route_decode(d.s, e), 1);
    EXPECT_TRUE(d.atEnd());
    EXPECT_EQ(back.stage_, r.stage);
    EXPECT_EQ(back.cm_only_, r.cm_only);
  }
}

// The running transaction's scope: version gate, private fields for a
// privileged requester, the requested list (keys always travel), and
// enableRoute for sub-contexts.
TEST(Context, ScopeFilters) {
  Probe::install();
  Probe* p = filled();
  p->child_ = new Probe();
  p->child_->number_ = 8;
  Vector<int> wanted(0, 5);
  wanted.insert(91002);
  struct Row {
    const char* what;
    int version;
    bool privileged;
    bool list;
    bool refuse_child;
    bool modern, env, name, child;
  };
  const Row rows[] = {
      {"peer 99", 99, false, false, false, false, false, true, true},
      {"peer 100", 100, false, false, false, true, false, true, true},
      {"unknown peer", vd::kVersionUnknown, false, false, false, true, false, true, true},
      {"owner asks", 121, true, false, false, true, true, true, true},
      {"field list", 121, false, true, false, false, false, true, false},
      {"child refused", 121, false, false, true, true, false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TestScope scope(r.version);
    scope.privileged_ = r.privileged;
    scope.wanted_ = r.list ? &wanted : nullptr;
    scope.refused_ = r.refuse_child ? p->child_ : nullptr;
    Bytes wire;
    {
      vd::RouteScope::Enter in(&scope);
      Encoder enc(vd::kRouteQueryAnswer);
      ASSERT_EQ(enc.s.route(p), 1);
      wire = enc.bytes();
    }
    Probe back;
    Element* e = &back;
    Decoder d(wire, vd::kRouteQueryAnswer);
    ASSERT_EQ(Element::route_decode(d.s, e), 1);
    EXPECT_EQ(back.number_, 7);  // the key travels in every case
    EXPECT_EQ(back.modern_ != 0, r.modern);
    EXPECT_EQ(!back.env_.empty(), r.env);
    EXPECT_EQ(!back.name_.empty(), r.name);
    EXPECT_EQ(back.child_ != nullptr, r.child);
    if (back.child_) {
      EXPECT_EQ(back.child_->number_, 8);
    }
  }
  vd::freeElement(p);
  EXPECT_EQ(vd::RouteScope::current(), nullptr);
}

// An attribute the class does not know is read by its element type,
// logged at D_FULLDEBUG and freed; the attributes after it still arrive.
class ContextLog : public vd_test::PrinterTest {};

TEST_F(ContextLog, UnknownAttributeIsSkipped) {
  install(D_FULLDEBUG);
  Probe::install();
  Bytes wire = words({900, 91001, 0x1D, 3, 95555, 24, 2, 1, 0x61000000, 0, 95556, 900, 91001, 0x1D, 4, 4001, 91002, 55,
                      1, 0x62000000, 4001});
  Decoder d(wire);
  Element* e = nullptr;
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  Probe* p = dynamic_cast<Probe*>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->number_, 3);
  EXPECT_EQ(p->name_, "b");
  EXPECT_NE(printed().find("(95555) is not an attribute of"), std::string::npos);
  vd::freeElement(e);
}

TEST(Context, WrongValueKindFailsTheDecode) {
  Probe::install();
  Decoder d(words({900, 91001, 55, 1, 0x31000000, 4001}));
  Element* e = nullptr;
  EXPECT_EQ(Element::route_decode(d.s, e), 0);
  EXPECT_EQ(e, nullptr);
}

TEST(Context, FetchAndInsert) {
  Probe::install();
  Probe p;
  EXPECT_EQ(p.insert(91002, Element::allocate_string("n")), 1);
  EXPECT_EQ(p.name_, "n");
  EXPECT_EQ(p.insert(91001, Element::allocate_string("n")), 0);  // wrong kind, freed
  EXPECT_EQ(p.insert(12345, Element::allocate_int(1)), 1);       // unknown: skipped
  Probe* child = new Probe();
  EXPECT_EQ(p.insert(91007, child), 1);  // taken over
  EXPECT_EQ(p.child_, child);
  Element* name = p.fetch("P_Name");
  string text;
  EXPECT_EQ(name->to_string(text), "n");
  name->deallocate();
  EXPECT_EQ(p.fetch(91007), child);  // a sub-context is itself
  EXPECT_EQ(p.fetch(4242), nullptr);
  EXPECT_STREQ(specification_name(91002), "P_Name");
  EXPECT_STREQ(specification_name(4001), "VD_EndOfContext");
  EXPECT_STREQ(specification_name(-5), "Unknown");
}

TEST(Context, ReferenceCount) {
  Probe* p = new Probe();
  EXPECT_EQ(p->get_ref(nullptr), 1);
  EXPECT_EQ(p->get_ref(nullptr), 2);
  EXPECT_EQ(p->rel_ref(nullptr), 1);
  EXPECT_EQ(p->display_ref(), 1);
  EXPECT_EQ(p->rel_ref(nullptr), 0);  // deleted (the leak checker agrees)
  p = new Probe();
  p->deallocate();  // contexts are not freed by deallocate
  EXPECT_EQ(p->display_ref(), 0);
  delete p;
}

TEST(ContextDeathTest, ReleaseBelowZeroAborts) {
  EXPECT_DEATH(
      {
        Probe p;
        p.rel_ref(nullptr);
      },
      "");
}

TEST(Context, RegistryReplacesFactories) {
  Probe::install();
  vd::ContextFactory before = vd::setContextFactory(kTypeContext, []() -> Context* { return new Probe(); });
  ASSERT_NE(before, nullptr);
  Context* c = Context::allocate_context(kTypeContext);
  EXPECT_NE(dynamic_cast<Probe*>(c), nullptr);
  delete c;
  vd::setContextFactory(kTypeContext, before);
  c = Context::allocate_context(kTypeContext);
  EXPECT_EQ(dynamic_cast<Probe*>(c), nullptr);
  delete c;
  EXPECT_EQ(Context::allocate_context(777), nullptr);
  EXPECT_EQ(vd::setContextFactory(-1, before), nullptr);
  EXPECT_EQ(vd::setContextFactory(vd::kMaxTypeCode, before), nullptr);
}

// A record whose list goes only to machine daemons, between two plain
// attributes. A list has no factory: a receiver that drops it reads it by
// the field's own type.
class ListHolder : public Context {
 public:
  static constexpr int kType = 901;
  int sub_type() const override { return kType; }
  const char* type_name() const override { return "ListHolder"; }
  const vd::FieldTable* fields() const override { return &table(); }
  static const vd::FieldTable& table() {
    static const vd::Field kFields[] = {
        vd::intField<&ListHolder::before_>(91101, "VD_TestBefore"),
        vd::contextField<&ListHolder::reqs_>(91102, "VD_TestRequirements", vd::destBit(vd::kDestMachineDaemon)),
        vd::stringField<&ListHolder::after_>(91103, "VD_TestAfter"),
    };
    static const vd::FieldTable kTable{"ListHolder", kFields, vd::countOf(kFields), nullptr};
    return kTable;
  }
  int before_ = 0;
  ContextList<VdResourceReq> reqs_;
  string after_;
};

TEST(Context, DroppedListIsReadByItsFieldsTypeAndTheRestArrives) {
  vd::installTaskTypes();
  ListHolder sender;
  sender.before_ = 11;
  sender.reqs_.append(new VdResourceReq("ConsumableCpus", 4));
  sender.reqs_.append(new VdResourceReq("ConsumableMemory", 512));
  sender.after_ = "after the list";
  Encoder enc(0);
  ASSERT_EQ(enc.s.route(&sender), 1);
  const struct {
    int word;
    int reqs;
  } kCases[] = {
      {0x2100001F, 0},  // a query client: the list is dropped
      {0x23000007, 0},  // the central manager: dropped
      {0x24000003, 2},  // a machine daemon: taken
      {0, 2},           // a dump
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "read under 0x" << c.word);
    ListHolder back;
    Element* e = &back;
    Decoder d(enc.bytes(), c.word);
    ASSERT_EQ(Element::route_decode(d.s, e), 1);
    EXPECT_TRUE(d.atEnd());
    EXPECT_EQ(back.before_, 11);
    EXPECT_EQ(back.reqs_.count(), c.reqs);
    EXPECT_EQ(back.after_, "after the list");
  }
}

}  // namespace
