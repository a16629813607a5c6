#include "vdapi/net/net_stream.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// A memory stream over `bytes` in one direction.
struct Mem {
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
    Bytes buf(16);
    Mem out(buf, XDR_ENCODE);
    NetStream s(&out.x);
    string text(r.text);
    ASSERT_EQ(s.route(text), 1);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + out.pos()), r.wire);

    Bytes wire = r.wire;
    Mem in(wire, XDR_DECODE);
    NetStream d(&in.x);
    string back("previous contents");
    ASSERT_EQ(d.route(back), 1);
    EXPECT_EQ(back, r.text);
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
  longText[4096] = 'r';
  Bytes buf(10001 + 8);
  {
    Mem out(buf, XDR_ENCODE);
    NetStream s(&out.x);
    string text(longText.c_str());
    ASSERT_EQ(s.route(text), 1);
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

  Bytes unused(4);
  Mem f(unused, XDR_FREE);
  NetStream freer(&f.x);
  char* owned = static_cast<char*>(malloc(8));
  ASSERT_EQ(freer.route(owned), 1);
  EXPECT_EQ(owned, nullptr);
  EXPECT_TRUE(freer.decoding() == false);
}

TEST(VdStream, ElementFormNotYetPresentFails) {
  Bytes buf(8);
  Mem out(buf, XDR_ENCODE);
  VdStream s(&out.x);
  Element* none = nullptr;
  EXPECT_EQ(s.route(none), 0);
  EXPECT_EQ(out.pos(), 0u);
}

}  // namespace
