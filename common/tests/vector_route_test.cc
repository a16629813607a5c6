/*
 * Checks the bytes a Vector writes to an XDR stream and the state it is left in after reading them
 * back. encode and decode run route over a memory buffer, so most tests compare literal bytes or
 * feed handmade ones. Wire integers are big-endian and four bytes wide, except the eight-byte
 * unsigned long long. Further tests cover slot growth, refused headers, element pointers handed to
 * the stream, and a SimpleVector that sends nothing.
 */
#include "common/vector.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "vdapi/model/plain_elements.h"
#include "vdapi/net/vd_stream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Opens the inherited data_ pointer to the tests, so that a released array can be told from one
// that is merely unused.
template <class T>
struct Probe : Vector<T> {
  using Vector<T>::Vector;
  const T* raw() const { return this->data_; }
};

// Encodes `v` into a memory stream and returns exactly the bytes written.
template <class T>
Bytes encode(Vector<T>& v, int* result) {
  // Every vector encoded here must fit in 512 bytes; a longer one makes route fail and yields only
  // the part written before the failure.
  char buf[512];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  VdStream s(&x);
  *result = v.route(s);
  // The position has to be read before xdr_destroy ends the stream.
  Bytes out(buf, buf + xdr_getpos(&x));
  xdr_destroy(&x);
  return out;
}

// Returns only route's result: bytes left over after the last element go unnoticed. The by-value
// parameter gives xdrmem_create a writable buffer that lives for the whole call.
template <class T>
int decode(Vector<T>& v, Bytes bytes) {
  XDR x;
  xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), XDR_DECODE);
  VdStream s(&x);
  int result = v.route(s);
  xdr_destroy(&x);
  return result;
}

TEST(VectorRoute, EmptyVectorIsExactlyTwoInts) {
  Vector<int> v(0, 5);
  int ok = 0;
  EXPECT_EQ(encode(v, &ok), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
  EXPECT_EQ(ok, 1);
  // Capacity without elements in use sends no element.
  Vector<string> roomy(8, 3);
  EXPECT_EQ(encode(roomy, &ok), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}));
}

TEST(VectorRoute, IntsAndTextsOnTheWire) {
  Vector<int> ints(0, 5);
  ints.insert(1);
  ints.insert(-2);
  int ok = 0;
  EXPECT_EQ(encode(ints, &ok), (Bytes{0, 0, 0, 2, 0, 0, 0, 5, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(ok, 1);

  // Only the count is checked for a negative value on encoding, so increment -1 travels as FF FF
  // FF FF. The five letters are padded with three zero bytes to a multiple of four.
  Vector<string> texts(1, -1);
  texts.insert("abcde");
  EXPECT_EQ(encode(texts, &ok), (Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5, 'a', 'b', 'c', 'd', 'e', 0, 0, 0}));

  Vector<unsigned int> words(0, 2);
  words.insert(0xDEADBEEFu);
  EXPECT_EQ(encode(words, &ok), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0xDE, 0xAD, 0xBE, 0xEF}));

  Vector<char*> c_texts(2, 2);
  char ab[] = "ab";
  c_texts.insert(ab);
  c_texts.insert(nullptr);  // sent as ""
  EXPECT_EQ(encode(c_texts, &ok), (Bytes{0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0}));
}

TEST(VectorRoute, RoundTripReplacesTheArray) {
  Vector<string> sent(0, 4);
  sent.insert("");
  sent.insert("twenty-four characters!!");
  sent.insert("x");
  int ok = 0;
  Bytes wire = encode(sent, &ok);
  ASSERT_EQ(ok, 1);

  // Starts with ten slots and an old item to show that decoding clears first. Growth from zero
  // wants 16 slots but is cut to the announced count, hence capacity 3.
  Probe<string> got(10, 1);
  got.insert("old");
  ASSERT_EQ(decode(got, wire), 1);
  EXPECT_EQ(got.size(), 3);
  EXPECT_EQ(got.capacity(), 3);
  EXPECT_EQ(got.increment(), 4);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(got[1], "twenty-four characters!!");
  EXPECT_EQ(got[2], "x");

  // All eight bytes differ, so swapped halves or a value cut to 32 bits would show.
  Vector<unsigned long long> big(0, 5);
  big.insert(0x0123456789ABCDEFull);
  Vector<unsigned long long> back(0, 0);
  ASSERT_EQ(decode(back, encode(big, &ok)), 1);
  EXPECT_EQ(back[0], 0x0123456789ABCDEFull);

  Vector<char*> c_sent(0, 5);
  char word[] = "word";
  c_sent.insert(word);
  Vector<char*> c_got(0, 5);
  ASSERT_EQ(decode(c_got, encode(c_sent, &ok)), 1);
  EXPECT_STREQ(c_got[0], "word");
  free(c_got[0]);  // decoded C texts are the caller's
}

// Decoding sizes the array from the count and never from the increment, so an increment of 0 on
// both sides still yields two slots.
TEST(VectorRoute, NoGrowthVectorDecodesLikeAnyOther) {
  Vector<int> v(0, 0);
  ASSERT_EQ(decode(v, Bytes{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 8}), 1);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v.capacity(), 2);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 8);
}

TEST(VectorRoute, DecodedCountZeroEmptiesTheVector) {
  Probe<int> v(6, 2);
  v.insert(5);
  ASSERT_EQ(decode(v, Bytes{0, 0, 0, 0, 0, 0, 0, 9}), 1);
  EXPECT_EQ(v.raw(), nullptr);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v.increment(), 9);
  // The increment taken from the wire governs later growth: the first insert into the emptied
  // vector makes nine slots.
  v.insert(3);
  EXPECT_EQ(v.capacity(), 9);
}

TEST(VectorRoute, SlotsComeAsTheItemsArrive) {
  // A million announced, two sent: the slots made follow the two.
  Probe<int> v(0, 5);
  // 0x000F4240 is 1,000,000. The first item makes min(16, 1000000) = 16 slots; reading the third
  // fails at index 2, which sets the count back to 2 and keeps both items.
  EXPECT_EQ(decode(v, Bytes{0, 0x0F, 0x42, 0x40, 0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 8}), 0);
  EXPECT_EQ(v.size(), 2);
  EXPECT_LE(v.capacity(), 16);
  EXPECT_EQ(v[0], 7);
  EXPECT_EQ(v[1], 8);
  // Forty items grow the array in steps to exactly forty slots.
  Bytes forty{0, 0, 0, 40, 0, 0, 0, 5};
  for (int i = 0; i < 40; ++i) forty.insert(forty.end(), {0, 0, 0, static_cast<unsigned char>(i)});
  Probe<int> w(0, 5);
  // Capacity goes 0, 16, 32, and then 64 is cut to the limit of 40.
  ASSERT_EQ(decode(w, forty), 1);
  EXPECT_EQ(w.size(), 40);
  EXPECT_EQ(w.capacity(), 40);
  EXPECT_EQ(w[39], 39);
}

TEST(VectorRoute, BadHeadersFail) {
  Vector<int> negative(0, 5);
  // The count reads as -1 and is refused before the increment is looked at.
  EXPECT_EQ(decode(negative, Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5}), 0);
  EXPECT_EQ(negative.size(), 0);

  // A count beyond the bound is refused before anything is allocated.
  Vector<string> huge(0, 5);
  EXPECT_EQ(decode(huge, Bytes{0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 5}), 0);
  EXPECT_EQ(huge.size(), 0);
  Vector<int> wide(0, 5);
  // The count of 0 passes and the increment is refused. It is stored only after its check, so the
  // old value 5 stays.
  EXPECT_EQ(decode(wide, Bytes{0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF}), 0);
  EXPECT_EQ(wide.increment(), 5);

  Vector<int> shortv(0, 5);
  EXPECT_EQ(decode(shortv, Bytes{0, 0, 0, 3, 0, 0, 0, 5, 0, 0, 0, 1}), 0);  // elements missing
  // Two bytes cannot fill a four-byte integer, so reading the count itself fails.
  EXPECT_EQ(decode(shortv, Bytes{0, 0}), 0);
}

// Stands in for the data model's element form: records each pointer sent.
struct RecordingStream : VdStream {
  using VdStream::VdStream;
  using VdStream::route;
  // Moves the stream by one four-byte integer per element in either direction; when decoding, that
  // integer overwrites marker and e stays untouched.
  int route(Element* const& e) override {
    seen.push_back(e);
    return xdr_int(xdrs(), &marker);
  }
  std::vector<Element*> seen;
  int marker = 77;
};

TEST(VectorRoute, ElementPointersGoThroughTheStream) {
  // The two chars only lend distinct addresses. The pointers made from them are recorded and
  // compared, never dereferenced.
  char a, b;
  Element* ea = reinterpret_cast<Element*>(&a);
  Element* eb = reinterpret_cast<Element*>(&b);
  Vector<Element*> v(0, 5);
  v.insert(ea);
  v.insert(eb);

  char buf[64];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  RecordingStream rec(&x);
  EXPECT_EQ(v.route(rec), 1);
  EXPECT_EQ(rec.seen, (std::vector<Element*>{ea, eb}));
  // Four bytes each for the count, the increment and the two markers.
  EXPECT_EQ(xdr_getpos(&x), 16u);
  xdr_destroy(&x);

  // Decoding never replaces a slot's pointer: the slots stay null.
  XDR in;
  xdrmem_create(&in, buf, sizeof buf, XDR_DECODE);
  RecordingStream back(&in);
  Vector<Element*> got(0, 5);
  EXPECT_EQ(got.route(back), 1);
  EXPECT_EQ(got.size(), 2);
  // New slots are value-initialized, so a pointer slot is null until something assigns it.
  EXPECT_EQ(got[0], nullptr);
  EXPECT_EQ(got[1], nullptr);
  xdr_destroy(&in);

  // Through a plain stream a real element goes in its element form.
  IntegerElement nine(9);
  Vector<Element*> real(0, 5);
  real.insert(&nine);
  XDR out;
  xdrmem_create(&out, buf, sizeof buf, XDR_ENCODE);
  VdStream plain(&out);
  EXPECT_EQ(real.route(plain), 1);
  EXPECT_EQ(xdr_getpos(&out), 16u);  // count, increment, type 29, value 9
  xdr_destroy(&out);
}

TEST(VectorRoute, PlainSimpleVectorRoutesNothing) {
  SimpleVector<int> v(0, 5);
  v.insert(1);
  char buf[16];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  VdStream s(&x);
  // The call goes through the base class, as a caller that knows only GenericVector would make it;
  // success here means nothing was written.
  GenericVector& g = v;
  EXPECT_EQ(g.route(s), 1);
  EXPECT_EQ(xdr_getpos(&x), 0u);
  xdr_destroy(&x);
}

}  // namespace
