/*
 * Pins the wire form of acknowledgements and of the integer that ends a list of elements. Streams
 * at both ends of a pipe let a test compare raw bytes, read back what was sent, or feed a handmade
 * record to the reader. Values travel as four-byte words behind a record mark, whose top bit means
 * last fragment and whose other bits give the length.
 */
#include "vdapi/model/acknowledgement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "vdapi/model/element.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/tests/model/wire_test_support.h"
#include "vdapi/tests/net/net_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::cat;
using vd_test::words;

// A pipe with a record stream on each end.
struct PipeStreams : vd_test::Pipe {
  // The reader is set to decode here; the writer is left alone, and the test that routes elements
  // calls encode() itself first.
  PipeStreams() {
    reader = std::make_unique<VdStream>(in.get());
    writer = std::make_unique<VdStream>(out.get());
    reader->decode();
  }
  std::unique_ptr<VdStream> reader, writer;
};

TEST(Acknowledgement, GoldenBytes) {
  struct Row {
    int value;
    Bytes wire;
  };
  const Row rows[] = {
      {1, words({0x80000004, 1})},
      {-1, words({0x80000004, 0xFFFFFFFF})},
      {0, words({0x80000004, 0})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    PipeStreams p;
    ASSERT_NE(vd::sendAck(*p.writer, r.value), 0);
    EXPECT_EQ(p.raw(8), r.wire);
  }
}

TEST(Acknowledgement, ReadBack) {
  PipeStreams p;
  ASSERT_NE(vd::sendAck(*p.writer, 2), 0);
  ASSERT_NE(vd::sendAck(*p.writer, 1), 0);
  int value = 0;
  ASSERT_NE(vd::receiveAck(*p.reader, value), 0);
  EXPECT_EQ(value, 2);
  ASSERT_NE(vd::receiveAck(*p.reader, value), 0);
  EXPECT_EQ(value, 1);
  p.out.reset();  // the peer goes away: nothing more to read
  EXPECT_EQ(vd::receiveAck(*p.reader, value), 0);
  // A failed read sets the value to -1 rather than leaving the earlier 1.
  EXPECT_EQ(value, -1);
}

TEST(EndingInteger, GoldenBytes) {
  PipeStreams p;
  p.writer->encode();
  ASSERT_NE(vd::sendEndingInteger(*p.writer), 0);
  EXPECT_EQ(p.raw(12), words({0x80000008, 0x1D, 9}));

  // After a list of two elements, in the same record.
  Element* a = Element::allocate_string("a");
  Element* b = Element::allocate_int64(5);
  ASSERT_EQ(p.writer->route(a), 1);
  ASSERT_EQ(p.writer->route(b), 1);
  ASSERT_NE(vd::sendEndingInteger(*p.writer), 0);
  // The mark counts 32 bytes, eight words, and its own four make 36. The string is its length 1
  // and a padded to four bytes; the 64-bit 5 is a high and a low word.
  EXPECT_EQ(p.raw(36), words({0x80000020, 55, 1, 0x61000000, 22, 0, 5, 0x1D, 9}));
  vd::freeElement(a);
  vd::freeElement(b);
}

// A reader takes objects until the first integer element, of any value.
TEST(EndingInteger, ReadersStopAtAnyIntegerElement) {
  struct Row {
    const char* what;
    Bytes record;
    int objects;
  };
  const Row rows[] = {
      {"empty answer", words({0x80000008, 0x1D, 9}), 0},
      {"two objects", words({0x80000018, 55, 0, 24, 0, 0x1D, 9}), 2},
      {"two XDR integers 29", words({0x80000010, 55, 0, 0x1D, 0x1D}), 1},
      {"any value", words({0x80000010, 55, 0, 0x1D, 0xFFFFFFFF}), 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    PipeStreams p;
    ASSERT_EQ(::write(p.out->fd(), r.record.data(), r.record.size()), static_cast<ssize_t>(r.record.size()));
    int objects = 0;
    for (;;) {
      Element* e = nullptr;
      // A positive result brings an element for the caller to free, 0 means the ending integer,
      // and a negative one a broken read.
      int got = vd::receiveListElement(*p.reader, e);
      ASSERT_GE(got, 0);
      if (got == 0) break;
      objects++;
      vd::freeElement(e);
    }
    EXPECT_EQ(objects, r.objects);
    EXPECT_NE(p.reader->skiprecord(), 0);
  }
  PipeStreams cut;
  Bytes partial = words({0x80000008, 55});
  ASSERT_EQ(::write(cut.out->fd(), partial.data(), partial.size()), 8);
  // The mark promises 8 bytes but 4 follow; closing the pipe turns the rest into an end of file,
  // where an open one would keep the reader waiting.
  cut.out.reset();
  Element* e = nullptr;
  EXPECT_EQ(vd::receiveListElement(*cut.reader, e), -1);
}

}  // namespace
