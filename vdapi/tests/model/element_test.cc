/*
 * Checks how model elements travel as bytes: a type code word first, then the value, or a count
 * and the items. Elements built through the Element factories are encoded and compared with
 * hand-written words, then decoded from those words and encoded again. Other tests convert values
 * in memory, decode into an existing object and feed broken input. Ownership runs through all of
 * it: route_decode creates an object only when handed a null pointer, and whoever holds an element
 * at the end releases it.
 */
#include "vdapi/model/element.h"

#include <gtest/gtest.h>

#include <climits>

#include "vdapi/model/plain_elements.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;
using vd_test::put;
using vd_test::words;

// A plain element's bytes, and the same element back from them.
TEST(Element, PlainElementsOnTheWire) {
  // The vectors are filled before the table because append needs the concrete type. The integer
  // put into items is not released separately here; only the vector is freed.
  Element* ints = Element::allocate_array(kTypeIntVector);
  static_cast<IntVectorElement*>(ints)->append(7);
  static_cast<IntVectorElement*>(ints)->append(-1);
  Element* texts = Element::allocate_array(kTypeStringVector);
  static_cast<StringVectorElement*>(texts)->append("ab");
  Element* items = Element::allocate_array(kTypeElementVector);
  static_cast<ElementVectorElement*>(items)->append(Element::allocate_int(3));
  struct Row {
    const char* what;
    Element* element;
    Bytes wire;
  };
  // Integer vector items are bare words, while items of an element vector carry their own type
  // code, hence 0x1D before the 3. Text is padded with zeros to a multiple of four bytes: "abcde"
  // has length 5 but fills two words.
  Row rows[] = {
      {"integer 9", Element::allocate_int(9), words({0x1D, 9})},
      {"integer -2", Element::allocate_int(-2), words({0x1D, 0xFFFFFFFE})},
      {"int64", Element::allocate_int64(0x0123456789LL), words({22, 0x01, 0x23456789})},
      {"double 1.5", Element::allocate_float(1.5), words({21, 0x3FF80000, 0})},
      {"string", Element::allocate_string("abcde"), words({55, 5, 0x61626364, 0x65000000})},
      {"empty string", Element::allocate_string(""), words({55, 0})},
      {"int vector", ints, words({23, 2, 7, 0xFFFFFFFF})},
      {"string vector", texts, words({24, 1, 2, 0x61620000})},
      {"element vector", items, words({25, 1, 0x1D, 3})},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    int ok = 0;
    EXPECT_EQ(vd_test::encodeElement(r.element, 0, &ok), r.wire);
    EXPECT_EQ(ok, 1);
    Decoder d(r.wire);
    // A null pointer asks route_decode to create the element, so back must be freed as well as the
    // original.
    Element* back = nullptr;
    ASSERT_EQ(Element::route_decode(d.s, back), 1);
    EXPECT_TRUE(d.atEnd());
    EXPECT_EQ(back->type(), r.element->type());
    // Encoding the decoded element again compares its contents without a separate comparison for
    // each type.
    EXPECT_EQ(vd_test::encodeElement(back), r.wire);
    vd::freeElement(back);
    vd::freeElement(r.element);
  }
}

TEST(Element, Conversions) {
  Element* i = Element::allocate_int(42);
  int n = 0;
  long long w = 0;
  string text;
  EXPECT_EQ(i->to_int(n), 1);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(i->to_int64(w), 1);
  EXPECT_EQ(i->to_string(text), "42");
  EXPECT_EQ(i->copy(), i);  // no copy is made
  // copy returned the same pointer, so this one call releases it; a second call for the copy would
  // release it twice.
  i->deallocate();

  Element* big = Element::allocate_int64(1LL << 40);
  // 2 to the 40th is far above the largest int. The 5 is a marker showing that a failed conversion
  // leaves the target as it was.
  n = 5;
  EXPECT_EQ(big->to_int(n), 0);  // does not fit
  EXPECT_EQ(n, 5);
  big->deallocate();

  Element* s = Element::allocate_string("x");
  EXPECT_EQ(s->to_int(n), 0);
  EXPECT_EQ(s->to_string(text), "x");
  EXPECT_EQ(s->arithmetic(s, static_cast<Operator>(0)), nullptr);
  s->deallocate();

  Element* v = Element::allocate_array(kTypeStringVector);
  static_cast<StringVectorElement*>(v)->append("a");
  static_cast<StringVectorElement*>(v)->append("b");
  Vector<string> out(0, 5);
  EXPECT_EQ(v->to_vector(out), 1);
  EXPECT_EQ(out.size(), 2);
  EXPECT_EQ(out[1], "b");
  // The items are strings, so a vector of int is refused rather than filled with converted values.
  Vector<int> wrong(0, 5);
  EXPECT_EQ(v->to_vector(wrong), 0);
  v->deallocate();
  // An integer is no array type, so null comes back and there is nothing to release.
  EXPECT_EQ(Element::allocate_array(kTypeInteger), nullptr);
}

// route_decode fills the object it is given, of the same type, and never
// creates one then.
TEST(Element, RouteDecodeFillsTheGivenObject) {
  Element* given = Element::allocate_string("old");
  Element* e = given;
  // Type 55, length 3, then the letters of "new" and one zero byte of padding.
  Decoder d(words({55, 3, 0x6E657700}));
  ASSERT_EQ(Element::route_decode(d.s, e), 1);
  EXPECT_EQ(e, given);
  string text;
  EXPECT_EQ(given->to_string(text), "new");

  Decoder wrong(words({0x1D, 1}));
  // The refusal leaves e on the caller's object, so the caller still owns it and releases it
  // below.
  EXPECT_EQ(Element::route_decode(wrong.s, e), 0);  // an integer into a string
  EXPECT_EQ(e, given);
  given->deallocate();
}

// Each row must fail to decode, create nothing that survives (the leak
// checker watches), and leave the caller's pointer null.
TEST(Element, BadInputFailsCleanly) {
  Bytes huge_text = words({55, static_cast<unsigned>(vd::MAX_WIRE_STRING) + 1});
  Bytes nested;
  // Each pair opens a vector holding one item, which is the next vector. The loop runs once more
  // than the bound, and the integer after it completes the innermost vector, so depth is the only
  // thing wrong with these bytes.
  for (int i = 0; i <= vd::MAX_WIRE_DEPTH; i++) put(nested, 25), put(nested, 1);
  put(nested, 0x1D), put(nested, 0);
  struct Row {
    const char* what;
    Bytes wire;
  };
  // In the two rows with a bad second item, the first integer has already decoded when the failure
  // comes. The half-filled vector must then be released inside route_decode, since the caller is
  // left with null.
  const Row rows[] = {
      {"nothing", {}},
      {"unknown type code", words({777, 1})},
      {"negative type code", words({0xFFFFFFFF})},
      {"count 2^31-1", words({23, 0x7FFFFFFF, 1, 2})},
      {"count above the bound", words({24, static_cast<unsigned>(vd::MAX_WIRE_COUNT) + 1})},
      {"negative count", words({25, 0xFFFFFFFF})},
      {"string of 16 MiB + 1", huge_text},
      {"items missing", words({25, 2, 0x1D, 1})},
      {"an item of unknown type", words({25, 2, 0x1D, 1, 999})},
      {"nesting past the bound", nested},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Decoder d(r.wire);
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(d.s, e), 0);
    EXPECT_EQ(e, nullptr);
  }
}

// Security: a count that the peer announces but does not send must not
// size an allocation. Only the items that arrive take room.
TEST(Element, VectorsGrowWithTheItemsReceived) {
  Bytes ints = words({23, 1000000, 1, 2, 3});
  Bytes texts = words({24, 1000000, 1, 0x61000000});
  Bytes items = words({25, 1000000, 0x1D, 1});
  {
    // The vector lives on the stack and is handed in through e, so it outlives the failed decode
    // and its storage can be inspected.
    IntVectorElement v;
    Element* e = &v;
    Decoder d(ints);
    EXPECT_EQ(Element::route_decode(d.s, e), 0);
    EXPECT_EQ(v.values().size(), 3u);
    // Room for three values may be rounded up as the vector grows, so the test asks only for far
    // less than the million announced.
    EXPECT_LT(v.values().capacity(), 1000u);
  }
  {
    StringVectorElement v;
    Element* e = &v;
    Decoder d(texts);
    EXPECT_EQ(Element::route_decode(d.s, e), 0);
    EXPECT_LT(v.values().capacity(), 1000u);
  }
  {
    // Through the object's own capacity, seen from outside: the partial
    // decode keeps what arrived.
    ElementVectorElement v;
    Element* e = &v;
    Decoder d(items);
    EXPECT_EQ(Element::route_decode(d.s, e), 0);
    EXPECT_EQ(v.count(), 1);
  }
}

}  // namespace
