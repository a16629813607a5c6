#include "vdapi/net/chunk_writer.h"

#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// A connected stream socket pair: the writer's end as a FileDesc, the
// reader's end raw.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    out = std::make_unique<FileDesc>(fds[0]);
    in = fds[1];
  }
  ~SocketPair() {
    if (in >= 0) ::close(in);
  }
  // Everything until the writer closes.
  Bytes readAll() {
    Bytes b;
    unsigned char buf[65536];
    ssize_t n;
    while ((n = ::read(in, buf, sizeof buf)) > 0) b.insert(b.end(), buf, buf + n);
    return b;
  }
  std::unique_ptr<FileDesc> out;
  int in = -1;
};

// `count` distinct integers, as XDR bytes: what the chunks carry.
std::vector<int> numbers(int count) {
  std::vector<int> v;
  for (int i = 0; i < count; ++i) v.push_back(i * 7 + 1);
  return v;
}

// What a peer reads until the stream's end closes, when `write` writes
// on a fresh encoding stream.
Bytes writtenBy(const std::function<void(VdStream&)>& write) {
  SocketPair p;
  Bytes got;
  std::thread reader([&] { got = p.readAll(); });
  {
    VdStream s(p.out.get());
    s.encode();
    write(s);
  }
  p.out.reset();
  reader.join();
  return got;
}

// The record the stream makes of `values` written on the caller's thread.
Bytes direct(const std::vector<int>& values) {
  return writtenBy([&](VdStream& s) {
    for (int v : values) EXPECT_TRUE(xdr_int(s.xdrs(), &v));
    EXPECT_TRUE(s.endofrecord(1));
  });
}

// Puts `values` through a ChunkWriter, `per_chunk` integers a chunk;
// the chunks refused.
int putAll(ChunkWriter& w, const std::vector<int>& values, size_t per_chunk) {
  int refused = 0;
  for (size_t at = 0; at < values.size(); at += per_chunk) {
    std::unique_ptr<VdBufferStream> chunk = w.chunk(per_chunk * 4);
    for (size_t i = at; i < values.size() && i < at + per_chunk; ++i) {
      int v = values[i];
      EXPECT_TRUE(xdr_int(chunk->xdrs(), &v));
    }
    if (!w.put(std::move(chunk))) ++refused;
  }
  return refused;
}

// Whatever the chunks' sizes, the peer gets the record the stream makes
// when everything is written on one thread: the same fragments to the
// byte.
TEST(ChunkWriter, ChunksOfAnySizeMakeTheSameRecord) {
  const std::vector<int> values = numbers(300000);
  const Bytes want = direct(values);
  ASSERT_EQ(want.size(), values.size() * 4 + (values.size() * 4 + 4091) / 4092 * 4);
  for (size_t per_chunk : {size_t{1}, size_t{1023}, size_t{1024}, size_t{65536}, values.size()}) {
    SCOPED_TRACE(per_chunk);
    Bytes got = writtenBy([&](VdStream& s) {
      ChunkWriter w(s);
      EXPECT_EQ(putAll(w, values, per_chunk), 0);
      EXPECT_TRUE(w.finish());
      EXPECT_EQ(w.error(), 0);
      EXPECT_TRUE(s.endofrecord(1));
    });
    EXPECT_TRUE(got == want);
  }
}

// The caller puts more than the connection can hold while the peer reads
// nothing: put never waits for the peer. The peer then reads it all.
TEST(ChunkWriter, PutNeverWaitsForThePeer) {
  const std::vector<int> values = numbers(4 << 20);  // 16 MiB, beyond any socket buffer
  SocketPair p;
  std::mutex m;
  std::condition_variable cv;
  bool put_done = false;
  bool waited_out = false;
  Bytes got;
  std::thread reader([&] {
    {
      std::unique_lock<std::mutex> g(m);
      // Bounded: puts that waited for this reader would keep it waiting.
      waited_out = !cv.wait_for(g, std::chrono::seconds(120), [&] { return put_done; });
    }
    got = p.readAll();
  });
  {
    VdStream s(p.out.get());
    s.setTimeout(0);  // no time-out: only the reader can release a waiting write
    s.encode();
    ChunkWriter w(s);
    EXPECT_EQ(putAll(w, values, 65536), 0);
    {
      std::lock_guard<std::mutex> g(m);
      put_done = true;
    }
    cv.notify_one();
    EXPECT_TRUE(w.finish());
    EXPECT_TRUE(s.endofrecord(1));
  }
  p.out.reset();
  reader.join();
  EXPECT_FALSE(waited_out) << "the puts waited for a peer that reads nothing";
  EXPECT_TRUE(got == direct(values));
}

// A peer that stops reading or goes away: the writer gives up (the
// stream's time-out, or the failed write), put refuses from then on and
// finish says so with the write's errno.
TEST(ChunkWriter, APeerThatStopsReadingOrLeavesEndsTheWriting) {
  signal(SIGPIPE, SIG_IGN);  // as the daemons do
  const struct {
    const char* what;
    bool leaves;
    int error;
  } kCases[] = {{"stops reading", false, ETIMEDOUT}, {"leaves", true, EPIPE}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    SocketPair p;
    int small = 4096;
    ASSERT_EQ(setsockopt(p.in, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    if (c.leaves) {
      ::close(p.in);
      p.in = -1;
    }
    VdStream s(p.out.get());
    s.setTimeout(1);
    s.encode();
    ChunkWriter w(s);
    putAll(w, numbers(4 << 20), 65536);
    EXPECT_FALSE(w.finish());
    EXPECT_EQ(w.error(), c.error);
    EXPECT_FALSE(w.put(w.chunk(16)));
  }
}

// An answer given up: finish(true) drops what is still queued and
// reports the answer as not written, also when asked again.
TEST(ChunkWriter, ACutAnswerIsNotReportedAsWritten) {
  Bytes got = writtenBy([](VdStream& s) {
    ChunkWriter w(s);
    EXPECT_EQ(putAll(w, numbers(1000), 100), 0);
    EXPECT_FALSE(w.finish(true));
    EXPECT_FALSE(w.finish());  // the first call's result stays
    EXPECT_EQ(w.error(), 0);
  });
  EXPECT_LE(got.size(), 4000u + 4);
}

}  // namespace
