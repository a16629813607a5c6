#include "vdapi/net/buffer_stream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "vdapi/model/element.h"
#include "vdapi/net/xdrvec.h"
#include "vdapi/net/wire_limits.h"

namespace {

typedef std::vector<unsigned char> Bytes;

TEST(Xdrvec, GrowsAndReadsBack) {
  std::vector<char> bytes;
  XDR x;
  xdrvec_create(&x, &bytes, XDR_ENCODE);
  EXPECT_TRUE(xdrvec_is(&x));
  for (int i = 0; i < 5000; i++) ASSERT_TRUE(xdr_int(&x, &i));
  EXPECT_EQ(bytes.size(), 20000u);
  EXPECT_EQ(xdr_getpos(&x), 20000u);
  ASSERT_TRUE(xdr_setpos(&x, 4));
  int patched = -7;
  ASSERT_TRUE(xdr_int(&x, &patched));  // overwrites in place
  EXPECT_EQ(bytes.size(), 20000u);
  EXPECT_FALSE(xdr_setpos(&x, 20004));
  xdr_destroy(&x);

  xdrvec_create(&x, &bytes, XDR_DECODE);
  int v = 0;
  ASSERT_TRUE(xdr_int(&x, &v));
  EXPECT_EQ(v, 0);
  ASSERT_TRUE(xdr_int(&x, &v));
  EXPECT_EQ(v, -7);
  ASSERT_TRUE(xdr_setpos(&x, 19996));
  ASSERT_TRUE(xdr_int(&x, &v));
  EXPECT_EQ(v, 4999);
  EXPECT_FALSE(xdr_int(&x, &v));  // past the end
  xdr_destroy(&x);

  XDR m;
  char buf[4];
  xdrmem_create(&m, buf, sizeof buf, XDR_ENCODE);
  EXPECT_FALSE(xdrvec_is(&m));
  xdr_destroy(&m);
}

// An object encoded once into a buffer and sent as it is: the receiver
// reads a plain element. Routing the buffer under XDR_FREE frees it.
TEST(BufferStream, EncodeOnceSendLater) {
  datum data{nullptr, 0};
  VdBufferStream buffer(&data);
  buffer.setRouteWord(0x23000013);
  Element* e = Element::allocate_string("machine");
  ASSERT_EQ(buffer.route(e), 1);
  vd::freeElement(e);
  ASSERT_EQ(buffer.xdrbuf_flush(), 1);
  buffer.setRouteWord(0);
  ASSERT_NE(data.dptr, nullptr);
  EXPECT_EQ(data.dsize, 16);  // 55, length 7, "machine" and a pad byte
  EXPECT_TRUE(buffer.bytes().empty());

  datum sink_unused{nullptr, 0};
  VdBufferStream connection(&sink_unused);
  ASSERT_EQ(connection.route(&data), 1);
  ASSERT_EQ(connection.route(&data), 1);  // the same bytes to a second peer
  VdBufferStream receiver(connection.bytes().data(), static_cast<unsigned>(connection.bytes().size()));
  for (int i = 0; i < 2; i++) {
    Element* got = nullptr;
    ASSERT_EQ(Element::route_decode(receiver, got), 1);
    string text;
    EXPECT_EQ(got->to_string(text), "machine");
    vd::freeElement(got);
  }
  buffer.setFree();
  ASSERT_EQ(buffer.route(&data), 1);
  EXPECT_EQ(data.dptr, nullptr);
  EXPECT_EQ(data.dsize, 0);

  VdBufferStream nothing(&data);
  ASSERT_EQ(nothing.xdrbuf_flush(), 1);  // no bytes: an empty datum
  EXPECT_EQ(data.dptr, nullptr);
  VdBufferStream reader("abcd", 4);
  EXPECT_EQ(reader.xdrbuf_flush(), 0);  // no datum to flush into
}

}  // namespace
