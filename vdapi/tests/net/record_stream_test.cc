#include "vdapi/net/net_record_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "vdapi/model/element.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/tests/net/net_test_support.h"

namespace {

typedef std::vector<unsigned char> Bytes;

using vd_test::Pipe;

unsigned word(const Bytes& b, size_t at) {
  return static_cast<unsigned>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(RecordStream, PipeRoundTrip) {
  Pipe p;
  VdStream writer(p.out.get());
  VdStream reader(p.in.get());
  string text("over the pipe");
  int n = 42;
  Element* e = Element::allocate_string("element");
  ASSERT_TRUE(xdr_int(writer.xdrs(), &n));
  ASSERT_EQ(writer.route(text), 1);
  ASSERT_EQ(writer.route(e), 1);
  ASSERT_TRUE(writer.endofrecord(1));
  ASSERT_EQ(writer.route(text), 1);
  ASSERT_TRUE(writer.endofrecord(1));
  vd::freeElement(e);

  reader.decode();
  ASSERT_TRUE(reader.skiprecord());  // a new stream is at a record start: nothing skipped
  int back = 0;
  string t;
  Element* got = nullptr;
  ASSERT_TRUE(xdr_int(reader.xdrs(), &back));
  EXPECT_EQ(back, 42);
  ASSERT_EQ(reader.route(t), 1);
  EXPECT_EQ(t, "over the pipe");
  ASSERT_EQ(Element::route_decode(reader, got), 1);
  EXPECT_EQ(got->type(), kTypeString);
  vd::freeElement(got);
  ASSERT_TRUE(reader.skiprecord());
  ASSERT_EQ(reader.route(t), 1);
  ASSERT_TRUE(reader.skiprecord());
  EXPECT_EQ(writer.get_fd(), p.out->fd());
  p.out->close();  // the peer goes away
  EXPECT_TRUE(reader.eof());
}

// A move to the next record skips only a record something was read from:
// on a new stream, after a skip, and a second time in a row it consumes
// nothing, where XDR's own skip would take the peer's next record. Reads of
// a record kept in the buffer count as much as reads from the descriptor.
TEST(RecordStream, AMoveSkipsOnlyARecordThatWasReadFrom) {
  // Three records of one int each: 1, 2, 3.
  auto three = [](Pipe& pipe) {
    VdStream writer(pipe.out.get());
    for (int v : {1, 2, 3}) {
      if (!xdr_int(writer.xdrs(), &v) || !writer.endofrecord(1)) return false;
    }
    return true;
  };
  Pipe p;
  ASSERT_TRUE(three(p));
  VdStream reader(p.in.get());
  reader.decode();
  int got = 0;
  EXPECT_FALSE(reader.readSinceSkip());
  ASSERT_TRUE(reader.moveToNextRecord());  // new stream: at the first record already
  ASSERT_TRUE(xdr_int(reader.xdrs(), &got));
  EXPECT_EQ(got, 1);
  EXPECT_TRUE(reader.readSinceSkip());
  ASSERT_TRUE(reader.moveToNextRecord());
  ASSERT_TRUE(reader.moveToNextRecord());  // nothing read since: no second skip
  ASSERT_TRUE(xdr_int(reader.xdrs(), &got));
  EXPECT_EQ(got, 2);  // all three records sit in the buffer by now
  ASSERT_TRUE(reader.skiprecord());
  ASSERT_TRUE(reader.moveToNextRecord());  // after a plain skip as well
  ASSERT_TRUE(xdr_int(reader.xdrs(), &got));
  EXPECT_EQ(got, 3);

  // XDR's own skip, twice in a row, would have lost the second record.
  Pipe q;
  ASSERT_TRUE(three(q));
  VdStream r2(q.in.get());
  r2.decode();
  ASSERT_TRUE(xdr_int(r2.xdrs(), &got));
  ASSERT_TRUE(r2.skiprecord());
  ASSERT_TRUE(r2.skiprecord());
  ASSERT_TRUE(xdr_int(r2.xdrs(), &got));
  EXPECT_EQ(got, 3);
}

// Writers put at most 4092 bytes in a fragment; the last fragment has the
// top bit set.
TEST(RecordStream, WritersCutFragmentsAt4092) {
  Pipe p;
  VdStream writer(p.out.get());
  std::string big(10000 - 4, 'x');
  string text(big.c_str());
  ASSERT_EQ(writer.route(text), 1);
  ASSERT_TRUE(writer.endofrecord(1));
  Bytes b = p.raw(10000 + 12);
  ASSERT_EQ(b.size(), 10012u);
  EXPECT_EQ(word(b, 0), 4092u);
  EXPECT_EQ(word(b, 4 + 4092), 4092u);
  EXPECT_EQ(word(b, 8 + 8184), 0x80000000u | (10000 - 8184));
}

// Readers take fragments of any size: one large fragment, or many small.
TEST(RecordStream, ReadersTakeAnyFragmentSize) {
  std::string text(9000, 'y');
  Bytes body;
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<unsigned char>(text.size() >> shift));
  body.insert(body.end(), text.begin(), text.end());
  struct Row {
    const char* what;
    size_t fragment;
  };
  const Row rows[] = {{"one fragment", body.size()}, {"fragments of 4", 4}, {"fragments of 1000", 1000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Pipe p;
    Bytes wire;
    for (size_t at = 0; at < body.size(); at += r.fragment) {
      size_t n = std::min(r.fragment, body.size() - at);
      unsigned header = static_cast<unsigned>(n) | (at + n == body.size() ? 0x80000000u : 0);
      for (int shift = 24; shift >= 0; shift -= 8) wire.push_back(static_cast<unsigned char>(header >> shift));
      wire.insert(wire.end(), body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
    }
    p.rawWrite(wire);
    p.out.reset();
    VdStream reader(p.in.get());
    reader.decode();
    string back;
    ASSERT_EQ(reader.route(back), 1);
    EXPECT_EQ(back.length(), 9000);
    EXPECT_TRUE(reader.skiprecord());
  }
}

TEST(RecordStream, FileRoundTrip) {
  char path[] = "/tmp/vd_record_stream_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    std::unique_ptr<FileDesc> f(FileDesc::open(path, O_WRONLY | O_APPEND));
    ASSERT_NE(f, nullptr);
    VdStream out(f.get());
    for (int i = 0; i < 3; i++) {
      Element* e = Element::allocate_int(i);
      ASSERT_EQ(out.route(e), 1);
      ASSERT_TRUE(out.endofrecord(1));
      vd::freeElement(e);
    }
  }
  std::unique_ptr<FileDesc> f(FileDesc::open(path, O_RDONLY));
  ASSERT_NE(f, nullptr);
  VdStream in(f.get());
  in.decode();
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(in.skiprecord());
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(in, e), 1);
    int v = -1;
    e->to_int(v);
    EXPECT_EQ(v, i);
    vd::freeElement(e);
  }
  EXPECT_TRUE(in.eof());
  unlink(path);
}

// A peer that sends nothing: the read fails once the stream's time-out has
// passed, instead of waiting for ever.
TEST(RecordStream, StalledPeerTimesOut) {
  Pipe p;
  VdStream reader(p.in.get());
  reader.setTimeout(1);
  EXPECT_EQ(reader.timeout(), 1);
  EXPECT_EQ(p.in->timeoutMs(), 1000);
  reader.decode();
  p.rawWrite({0x80, 0, 0, 8, 0, 0, 0});  // a record that stops short
  int v = 0;
  errno = 0;
  EXPECT_FALSE(xdr_int(reader.xdrs(), &v) && xdr_int(reader.xdrs(), &v));
  EXPECT_EQ(errno, ETIMEDOUT);
}

// Whether the other end left: only its close, its half-close or a broken
// connection count, whatever it left unread or unsent.
TEST(RecordStream, APeerHasLeftOnceItClosedOrShutItsWritingSide) {
  const struct {
    const char* name;
    bool sendsFirst;
    int how;  // -1: stays open, else a shutdown mode, 3: close
    bool left;
  } kCases[] = {
      {"open and silent", false, -1, false},
      {"open with bytes waiting", true, -1, false},
      {"shut for writing", false, SHUT_WR, true},
      {"closed", false, 3, true},
      {"closed after bytes this side has not read", true, 3, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    if (c.sendsFirst) {
      ASSERT_EQ(write(fds[1], "x", 1), 1);
    }
    if (c.how == 3) {
      close(fds[1]);
      fds[1] = -1;
    } else if (c.how >= 0) {
      shutdown(fds[1], c.how);
    }
    EXPECT_EQ(vd::peerHasLeft(fds[0]), c.left);
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  EXPECT_FALSE(vd::peerHasLeft(-1));
}

// Security: a peer that sends one record without end is cut off once the
// record passes MAX_RECORD bytes, though each piece of it is valid (texts of
// the largest size, in attributes nobody knows).
TEST(RecordStream, EndlessRecordIsCutOff) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FileDesc reader_fd(fds[0]);
  int writer_fd = fds[1];
  std::atomic<long long> sent{0};
  std::thread writer([writer_fd, &sent] {
    std::vector<unsigned char> text(4 + vd::MAX_WIRE_STRING, 'a');
    const unsigned length = vd::MAX_WIRE_STRING;
    for (int i = 0; i < 4; i++) text[i] = static_cast<unsigned char>(length >> (24 - 8 * i));
    const unsigned char head[] = {0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 17};
    const unsigned char attribute[] = {0, 0, 0x30, 0x39, 0, 0, 0, 55};
    bool ok = ::send(writer_fd, head, sizeof head, MSG_NOSIGNAL) > 0;
    while (ok) {
      ok = ::send(writer_fd, attribute, sizeof attribute, MSG_NOSIGNAL) == sizeof attribute;
      for (size_t at = 0; ok && at < text.size();) {
        ssize_t n = ::send(writer_fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) at += static_cast<size_t>(n), sent += n;
      }
    }
  });
  {
    VdStream reader(&reader_fd);
    reader.setTimeout(30);
    reader.decode();
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(reader, e), 0);
    EXPECT_EQ(e, nullptr);
  }
  reader_fd.close();
  writer.join();
  ::close(writer_fd);
  EXPECT_GE(sent.load(), vd::MAX_RECORD - 2 * vd::MAX_WIRE_STRING);
  EXPECT_LT(sent.load(), vd::MAX_RECORD + 4 * vd::MAX_WIRE_STRING);
}

TEST(RecordStream, StreamWithoutDescriptor) {
  char buf[8];
  XDR x;
  xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
  VdStream s(&x);
  EXPECT_EQ(s.get_fd(), -1);
  EXPECT_EQ(s.read(buf, 1), -1);
  EXPECT_EQ(s.write(buf, 1), -1);
  EXPECT_EQ(s.send(buf, 1), -1);
  EXPECT_EQ(s.sendto(buf, 1), -1);
  EXPECT_EQ(s.recvfrom(buf, 1), -1);
  EXPECT_TRUE(s.endofrecord(1));
  xdr_destroy(&x);
}

}  // namespace
