#include "common/context_list.h"

#include <gtest/gtest.h>

#include "vdapi/tests/log/log_test_support.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::cat;
using vd_test::Decoder;
using vd_test::Encoder;
using vd_test::Probe;
using vd_test::put;
using vd_test::putText;
using vd_test::TestScope;
using vd_test::words;

typedef ContextList<Probe> ProbeList;

Probe* probe(int number, const char* name) {
  Probe* p = new Probe();
  p->number_ = number;
  p->name_ = name;
  return p;
}

Bytes sentinel() {
  Bytes b = words({55});
  putText(b, ".end of context list.");
  return b;
}

// The whole list, both forms, through a memory stream; `fast` picks the form.
Bytes encodeList(ProbeList& list, bool fast, int mode = 0) {
  Encoder enc;
  enc.s.setListUpdateMode(mode);
  EXPECT_EQ(fast ? list.routeFastPath(enc.s) : enc.s.route(&list), 1);
  return enc.bytes();
}

int decodeList(ProbeList& list, const Bytes& wire, bool fast) {
  Decoder d(wire);
  int ok = fast ? list.routeFastPath(d.s) : d.s.route(&list);
  EXPECT_TRUE(!ok || d.atEnd());
  return ok;
}

std::string names(ProbeList& list) {
  std::string out;
  UiLink<Probe>* cursor = nullptr;
  while (Probe* p = list.list().next(cursor)) out += std::to_string(p->number_) + ":" + p->name_.c_str() + " ";
  return out;
}

TEST(ContextList, EmptyListInBothForms) {
  ProbeList list;
  Bytes attribute = cat(cat(words({140, 5004, 0x1D, 1, 5003, 0x1D, 1, 5002, 0x1D, 0, 5001}), sentinel()), words({4001}));
  EXPECT_EQ(encodeList(list, false), attribute);
  EXPECT_EQ(encodeList(list, true), words({1, 1, 0, 0}));
}

// 5004 travels only to a peer above 99 (or outside any transaction, or to
// an unknown peer), in both forms.
TEST(ContextList, SharedLookupOnlyForModernPeers) {
  struct Row {
    int version;
    bool has5004;
  };
  const Row rows[] = {{99, false}, {100, true}, {vd::kVersionUnknown, true}, {7, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    TestScope scope(r.version);
    vd::RouteScope::Enter in(&scope);
    ProbeList list;
    Bytes attribute = encodeList(list, false);
    EXPECT_EQ(attribute.size(), r.has5004 ? 80u : 68u);
    EXPECT_EQ(attribute[7] == 0x8C, r.has5004);  // 5004 = 0x138C right after the type
    EXPECT_EQ(encodeList(list, true).size(), r.has5004 ? 16u : 12u);
    // The receiver applies the same test to its own peer.
    ProbeList back;
    EXPECT_EQ(decodeList(back, attribute, false), 1);
    EXPECT_EQ(decodeList(back, encodeList(list, true), true), 1);
  }
}

TEST(ContextList, OverridesChooseTheFlagsSent) {
  ProbeList list;
  list.setOwnsElements(0);
  list.setLocateShared(0);
  struct Row {
    int owner_override, shared_override;
    unsigned owns, shared;
  };
  const Row rows[] = {{2, 2, 0, 0}, {0, 0, 0, 0}, {5, 2, 1, 0}, {2, 3, 0, 1}};
  for (const Row& r : rows) {
    Encoder enc;
    enc.s.setOwnershipOverride(r.owner_override);
    enc.s.setSharedLookupOverride(r.shared_override);
    ASSERT_EQ(enc.s.route(&list), 1);
    Bytes b = enc.bytes();
    EXPECT_EQ(b[15], r.shared);
    EXPECT_EQ(b[27], r.owns);
    EXPECT_EQ(enc.s.sharedLookupOverride(), r.shared_override);  // restored
  }
}

// The sender's update mode against a receiver that already holds 1:a and
// 2:b, in both forms.
TEST(ContextList, UpdateModes) {
  struct Row {
    int mode;
    const char* after;
  };
  const Row rows[] = {
      {0, "2:B 3:c "},
      {1, "1:a 2:B 3:c "},
      {2, "1:a 2:b 2:B 3:c "},
  };
  for (bool fast : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(fast ? "fast " : "attributes ") + std::to_string(r.mode));
      Probe::install();
      ProbeList sent;
      sent.append(probe(2, "B"));
      sent.append(probe(3, "c"));
      Probe* hidden = probe(4, "d");
      hidden->enabled_ = 0;  // neither sent nor counted
      sent.append(hidden);
      Bytes wire = encodeList(sent, fast, r.mode);

      ProbeList held;
      held.append(probe(1, "a"));
      held.append(probe(2, "b"));
      ASSERT_EQ(decodeList(held, wire, fast), 1);
      EXPECT_EQ(names(held), r.after);
    }
  }
}

TEST(ContextList, UpdateInPlaceKeepsTheObject) {
  Probe::install();
  ProbeList sent;
  sent.append(probe(2, "new"));
  ProbeList held;
  Probe* two = probe(2, "old");
  held.append(two);
  ASSERT_EQ(decodeList(held, encodeList(sent, false, 1), false), 1);
  EXPECT_EQ(held.count(), 1);
  UiLink<Probe>* cursor = nullptr;
  EXPECT_EQ(held.list().next(cursor), two);
  EXPECT_EQ(two->name_, "new");
}

// Security: a peer's 5003 cannot make this list keep (leak) or delete
// objects against its own ownership: the value is only recorded.
TEST(ContextList, PeerOwnershipIsOnlyRecorded) {
  Probe::install();
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast);
    ProbeList sent;
    sent.setOwnsElements(0);
    sent.append(probe(1, "a"));
    Bytes wire = encodeList(sent, fast, 0);
    ProbeList held;
    held.append(probe(9, "z"));
    EXPECT_EQ(held.peerOwnsElements(), -1);
    ASSERT_EQ(decodeList(held, wire, fast), 1);
    EXPECT_EQ(held.ownsElements(), 1);  // 9:z deleted by the mode 0 clear
    EXPECT_EQ(held.peerOwnsElements(), 0);
    EXPECT_EQ(names(held), "1:a ");
    sent.setOwnsElements(1);  // its object is deleted with it
  }
}

// Decoding a list keeps the stream's outer update mode.
TEST(ContextList, NestedDecodeRestoresTheMode) {
  ProbeList list;
  Bytes wire = encodeList(list, false, 2);
  Decoder d(wire);
  d.s.setListUpdateMode(7);
  ASSERT_EQ(d.s.route(&list), 1);
  EXPECT_EQ(d.s.listUpdateMode(), 7);
}

// Only a string element with the sentinel text ends the list: a string
// vector holding that text, or a string of any other text, is a key.
TEST(ContextList, SentinelOnlyAsAStringElement) {
  Probe::install();
  Bytes vector_key = words({24, 1});
  putText(vector_key, ".end of context list.");
  Bytes other_key = words({55});
  putText(other_key, ".end of context list");
  Bytes obj5 = words({900, 91001, 0x1D, 5, 4001});
  Bytes obj6 = words({900, 91001, 0x1D, 6, 4001});
  Bytes wire = words({140, 5002, 0x1D, 2, 5001});
  for (const Bytes& part : {vector_key, obj5, other_key, obj6, sentinel(), words({4001})}) wire = cat(wire, part);
  ProbeList list;
  ASSERT_EQ(decodeList(list, wire, false), 1);
  EXPECT_EQ(names(list), "5: 6: ");
}

// Each row is refused without stopping the program; objects decoded
// before the failure stay, nothing leaks.
TEST(ContextList, BadListsFailCleanly) {
  Probe::install();
  struct Row {
    const char* what;
    Bytes wire;
    bool fast;
  };
  const Row rows[] = {
      {"no sentinel", words({140, 5001, 0x1D, 1, 900, 91001, 0x1D, 1, 4001}), false},
      {"object of another type", cat(words({140, 5001, 0x1D, 1, 0x1D, 5}), sentinel()), false},
      {"cut after 5001", words({140, 5001}), false},
      {"fast count 2^31-1", words({1, 1, 2, 0x7FFFFFFF}), true},
      {"fast unknown type", words({1, 1, 2, 1, 0x1D, 1, 999}), true},
      {"fast short object", words({1, 1, 2, 2, 0x1D, 1, 900, 1, 0, 0x1D, 2, 900, 2}), true},
      {"fast mode missing", words({1, 1}), true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ProbeList list;
    Decoder d(r.wire);
    EXPECT_EQ(r.fast ? list.routeFastPath(d.s) : d.s.route(&list), 0);
  }
  ProbeList list;
  EXPECT_EQ(list.insert(5001, Element::allocate_int(1)), 0);  // refused, not aborted
  EXPECT_EQ(list.insert(5003, Element::allocate_int(0)), 1);
  EXPECT_EQ(list.ownsElements(), 0);
}

class ContextListLog : public vd_test::PrinterTest {};

TEST_F(ContextListLog, UnknownNumbersAreLogged) {
  install(D_ALWAYS);
  ProbeList list;
  EXPECT_EQ(list.fetch(5005), nullptr);
  Element* owns = list.fetch(5003);
  int flag = 0;
  EXPECT_EQ(owns->to_int(flag), 1);
  EXPECT_EQ(flag, 1);
  vd::freeElement(owns);
  testing::internal::CaptureStderr();
  EXPECT_EQ(list.insert(5006, Element::allocate_int(1)), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Unknown(5006) not recognized by int ContextList<Object>::insert(VD_Specification, Element*) "
            "[with Object = vd_test::Probe]\n");
  EXPECT_NE(printed().find("3867-591 Unknown (5005) not recognized by fetch()"), std::string::npos);
  EXPECT_NE(printed().find("3867-592 Unknown (5006) not recognized by insert()"), std::string::npos);
}

}  // namespace
