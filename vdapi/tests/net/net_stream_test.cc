/*
 * Checks how texts, byte blocks, elements and 64-bit integers look in XDR form, using streams that
 * live in memory. Mem ties an XDR handle to a byte vector, a NetStream or VdStream is laid over
 * that handle, and route then writes, reads or frees according to the handle's direction. The
 * tests compare the bytes produced, the stream position and the state of the caller's variable,
 * since a failed read must leave that variable as it was. The static assertions settle at compile
 * time which types route accepts.
 */
#include "vdapi/net/net_stream.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A memory stream over `bytes` in one direction.
struct Mem {
  // The XDR handle keeps a pointer into the vector's storage, so the vector must outlive the Mem
  // and must not be resized meanwhile. Its size is the hard limit for both reading and writing.
  Mem(Bytes& bytes, xdr_op op) {
    xdrmem_create(&x, reinterpret_cast<char*>(bytes.data()), static_cast<u_int>(bytes.size()), op);
  }
  ~Mem() { xdr_destroy(&x); }
  u_int pos() { return xdr_getpos(&x); }
  XDR x;
};

TEST(NetStream, TextWireForm) {
  struct Row {
    const char* text;
    Bytes wire;
  };
  const Row rows[] = {
      {"", {0, 0, 0, 0}},
      {"abc", {0, 0, 0, 3, 'a', 'b', 'c', 0}},
      {"abcd", {0, 0, 0, 4, 'a', 'b', 'c', 'd'}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    // Larger than the longest row's 8 bytes, so only the part up to out.pos() is compared.
    Bytes buf(16);
    Mem out(buf, XDR_ENCODE);
    NetStream s(&out.x);
    string text(r.text);
    ASSERT_EQ(s.route(text), 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + out.pos()), r.wire);

    Bytes wire = r.wire;
    Mem in(wire, XDR_DECODE);
    NetStream d(&in.x);
    // Old contents show that a read replaces the text instead of appending to it.
    string back("previous contents");
    ASSERT_EQ(d.route(back), 1);
    EXPECT_EQ(back, r.text);
    // Starting from null makes route allocate the text, which the caller then releases with free.
    char* c = nullptr;
    Mem in2(wire, XDR_DECODE);
    NetStream d2(&in2.x);
    ASSERT_EQ(d2.route(c), 1);
    EXPECT_STREQ(c, r.text);
    free(c);
  }
}

TEST(NetStream, LongTextRoundTrip) {
  std::string longText(10001, 'q');  // more than one read piece, odd length
  // A different letter inside the run exposes pieces that are joined in the wrong place, which
  // equal letters would hide.
  longText[4096] = 'r';
  Bytes buf(10001 + 8);
  {
    Mem out(buf, XDR_ENCODE);
    NetStream s(&out.x);
    string text(longText.c_str());
    ASSERT_EQ(s.route(text), 1);
    // The 10001 characters are padded to the next multiple of four, 10004, after the 4-byte
    // length.
    EXPECT_EQ(out.pos(), 4u + 10004u);
  }
  Mem in(buf, XDR_DECODE);
  NetStream d(&in.x);
  string back;
  ASSERT_EQ(d.route(back), 1);
  EXPECT_EQ(std::string(back.c_str()), longText);
  EXPECT_EQ(in.pos(), 4u + 10004u);
}

TEST(NetStream, ShortOrLyingInputFails) {
  // The length announces four gigabytes; only three bytes follow.
  Bytes lying{0xFF, 0xFF, 0xFF, 0xF0, 'a', 'b', 'c'};
  Mem in(lying, XDR_DECODE);
  NetStream d(&in.x);
  string text("kept");
  EXPECT_EQ(d.route(text), 0);
  EXPECT_EQ(text, "kept");

  // Here the length of 5 is acceptable but only two characters follow. The pointer must stay null,
  // so the caller has nothing to free.
  Bytes cut{0, 0, 0, 5, 'a', 'b'};
  Mem in2(cut, XDR_DECODE);
  NetStream d2(&in2.x);
  char* c = nullptr;
  EXPECT_EQ(d2.route(c), 0);
  EXPECT_EQ(c, nullptr);
}

TEST(NetStream, NullCTextAndFree) {
  Bytes buf(8);
  Mem out(buf, XDR_ENCODE);
  NetStream s(&out.x);
  char* none = nullptr;
  ASSERT_EQ(s.route(none), 1);
  EXPECT_EQ(out.pos(), 4u);  // sent as ""

  // Freeing moves no bytes; the buffer is there only because a memory stream needs one.
  Bytes unused(4);
  Mem f(unused, XDR_FREE);
  NetStream freer(&f.x);
  char* owned = static_cast<char*>(malloc(8));
  ASSERT_EQ(freer.route(owned), 1);
  EXPECT_EQ(owned, nullptr);
  EXPECT_TRUE(freer.decoding() == false);
}

TEST(VdStream, NullElementFails) {
  Bytes buf(8);
  Mem out(buf, XDR_ENCODE);
  VdStream s(&out.x);
  Element* none = nullptr;
  EXPECT_EQ(s.route(none), 0);
  EXPECT_EQ(out.pos(), 0u);
}

// Security: a text longer than the bound fails before any byte of it is
// read; one at the bound is read.
TEST(NetStream, TextBound) {
  // The first length is 16777217, sent as 1, 0, 0, 1. A position of 4 afterwards proves that only
  // the length word was consumed.
  for (u_int length : {static_cast<u_int>(vd::MAX_WIRE_STRING) + 1, 0xFFFFFFFFu}) {
    Bytes wire{static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
               static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 'a'};
    Mem in(wire, XDR_DECODE);
    NetStream d(&in.x);
    string text("kept");
    EXPECT_EQ(d.route(text), 0);
    EXPECT_EQ(in.pos(), 4u);
    EXPECT_EQ(text, "kept");
  }
  Bytes big(4 + vd::MAX_WIRE_STRING, 'z');
  big[0] = 1, big[1] = 0, big[2] = 0, big[3] = 0;  // exactly 16 MiB
  Mem in(big, XDR_DECODE);
  NetStream d(&in.x);
  string text;
  EXPECT_EQ(d.route(text), 1);
  EXPECT_EQ(text.length(), vd::MAX_WIRE_STRING);
}

TEST(NetStream, DatumIsWrittenAsItIs) {
  char bytes[] = {0, 0, 0, 0x1D, 0, 0, 0, 9};
  datum d{static_cast<char*>(malloc(8)), 8};
  memcpy(d.dptr, bytes, 8);
  Bytes buf(16);
  Mem out(buf, XDR_ENCODE);
  NetStream s(&out.x);
  ASSERT_EQ(s.route(&d), 1);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + out.pos()), Bytes(bytes, bytes + 8));
  // A block of no bytes succeeds and adds nothing, so the position stays at 8, while a null datum
  // pointer is refused.
  datum empty{nullptr, 0};
  EXPECT_EQ(s.route(&empty), 1);
  EXPECT_EQ(out.pos(), 8u);
  EXPECT_EQ(s.route(static_cast<datum*>(nullptr)), 0);

  s.decode();
  EXPECT_EQ(s.route(&d), 0);  // bytes without a length cannot be read back
  // Freeing also resets the pointer and size, so the test has no block left to release.
  s.setFree();
  EXPECT_EQ(s.route(&d), 1);
  EXPECT_EQ(d.dptr, nullptr);
  EXPECT_EQ(d.dsize, 0);
}

// A native-width integer has no wire form: routing one does not compile.
template <class T>
concept Routable = requires(VdStream& s, T& v) { s.route(v); };
static_assert(!Routable<long>);
static_assert(!Routable<unsigned long>);
static_assert(!Routable<time_t>);
static_assert(!Routable<int>);
// These positive cases prove that the concept is not simply false for every type, which would make
// the refusals above meaningless.
static_assert(Routable<string>);
static_assert(Routable<char*>);
static_assert(Routable<datum*>);
static_assert(Routable<Element*>);

TEST(NetStream, Int64OnTheWire) {
  Bytes buf(8);
  Mem out(buf, XDR_ENCODE);
  long long v = -2;
  ASSERT_TRUE(vd_linux_xdr_int64_t(&out.x, &v));
  // XDR sends the high word first: -2 is FFFFFFFF followed by FFFFFFFE.
  EXPECT_EQ(buf, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}));
  Mem in(buf, XDR_DECODE);
  long long back = 0;
  ASSERT_TRUE(vd_linux_xdr_int64_t(&in.x, &back));
  EXPECT_EQ(back, -2);
}

}  // namespace
