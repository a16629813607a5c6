/*
 * Moves files between the two ends of a loopback connection and checks byte counts, contents and
 * errors. A test sends on end a and receives on end b; where the body could fill the socket
 * buffers, the sending side gets its own thread, since neither end could finish alone. Failure
 * shows as -1 with errno, which is read on the thread that made the call. Bodies that NetFile
 * would not produce itself are written through vd::BodyWriter. Many tests then pass one more
 * record over the same connection, as an error in a body must not spoil what follows it.
 */
#include "vdapi/transfer/net_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/tests/transfer/file_fixtures.h"
#include "vdapi/tests/transfer/loopback.h"
#include "vdapi/transfer/file_body.h"
#include "vdapi/transfer/users_jcf.h"

namespace {

using vd_test::digestOf;
using vd_test::Loopback;
using vd_test::TempDir;

// The library's own text type, from a test's path.
string S(const std::string& text) { return string(text.c_str()); }

std::unique_ptr<FileDesc> openFile(const std::string& path, int flags, int mode = 0600) {
  // The mode counts only when flags has O_CREAT. A failed open is reported but does not stop the
  // test, so the caller then gets a null pointer.
  std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), flags, mode));
  EXPECT_TRUE(f) << path << ": " << strerror(errno);
  return f;
}

// Sends `source` on end a of the connection from a thread while end b
// receives into `target`; the two results and the receiver's errno.
struct Outcome {
  long long sent = 0, received = 0;
  // These mean something only when the matching result is -1; after a success errno may hold any
  // old value.
  int sendErrno = 0, receiveErrno = 0;
};

Outcome transfer(Loopback& link, const std::string& source, const std::string& target) {
  Outcome o;
  std::unique_ptr<FileDesc> in = openFile(source, O_RDONLY);
  std::unique_ptr<FileDesc> out = openFile(target, O_WRONLY | O_CREAT | O_TRUNC);
  std::thread sender([&] {
    NetFile f(S(source), in.get(), link.a.get());
    o.sent = f.send();
    // errno belongs to the thread, so the sender's value has to be saved here; the test thread
    // could not read it after the join.
    o.sendErrno = errno;
  });
  NetFile r(S(target), out.get(), link.b.get());
  o.received = r.receive();
  o.receiveErrno = errno;
  // The sender thread writes into o and reads through in, both locals of this function, so it must
  // end before they are returned or destroyed.
  sender.join();
  return o;
}

// Another record after a body reads fine: the body left the stream in step.
void expectStreamInStep(Loopback& link) {
  // Both halves run on one thread, which works because a single int fits in the socket buffers. An
  // ASSERT that fails here leaves only this helper, and the calling test goes on.
  int value = 4711;
  link.a->encode();
  ASSERT_TRUE(xdr_int(link.a->xdrs(), &value));
  ASSERT_TRUE(link.a->endofrecord(1));
  link.b->decode();
  ASSERT_TRUE(link.b->skiprecord());
  int back = 0;
  ASSERT_TRUE(xdr_int(link.b->xdrs(), &back));
  EXPECT_EQ(back, 4711);
}

TEST(NetFile, MovesOneHundredMegabytesWithBoundedMemory) {
  TempDir dir;
  const long long size = 100LL * 1024 * 1024;
  vd_test::appendPattern(dir.file("big"), size, 7);
  Loopback link;
  // The peak never falls, so the difference counts only what the transfer adds above the earlier
  // high mark. The second reading comes before digestOf, whose own buffer would otherwise be
  // counted too.
  long before = vd_test::peakResidentKb();
  Outcome o = transfer(link, dir.file("big"), dir.file("copy"));
  long grown = vd_test::peakResidentKb() - before;
  EXPECT_EQ(o.sent, size);
  EXPECT_EQ(o.received, size);
  EXPECT_EQ(digestOf(dir.file("copy")), digestOf(dir.file("big")));
  // Streaming holds a chunk or two; a buffered body would need 100 MB.
  EXPECT_LT(grown, 32 * 1024) << "peak resident size grew by " << grown << " kB";
  expectStreamInStep(link);
}

TEST(NetFile, MovesAnEmptyFile) {
  TempDir dir;
  dir.write("empty", "");
  Loopback link;
  Outcome o = transfer(link, dir.file("empty"), dir.file("copy"));
  // Zero is a success here; a failed transfer gives -1.
  EXPECT_EQ(o.sent, 0);
  EXPECT_EQ(o.received, 0);
  EXPECT_EQ(TempDir::read(dir.file("copy")), "");
  expectStreamInStep(link);
}

TEST(NetFile, ShareARecordWithWhatPrecedesIt) {
  // A caller may write its own words first; the body ends their record.
  TempDir dir;
  dir.write("history", "one line\n");
  Loopback link;
  std::unique_ptr<FileDesc> in = openFile(dir.file("history"), O_RDONLY);
  // This is the caller's own word, 8 letters and a newline making 9, and not the size that the
  // body carries itself. The receiving side has to read it before receive(), or the body would be
  // read from the wrong place.
  int size = 9;
  link.a->encode();
  ASSERT_TRUE(xdr_int(link.a->xdrs(), &size));
  NetFile f(S(dir.file("history")), in.get(), link.a.get());
  // No thread is needed: nine bytes fit in the socket buffers, so send() returns before anyone
  // reads.
  ASSERT_EQ(f.send(), 9);

  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  link.b->decode();
  int got = 0;
  ASSERT_TRUE(xdr_int(link.b->xdrs(), &got));
  EXPECT_EQ(got, 9);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), 9);
  EXPECT_EQ(TempDir::read(dir.file("copy")), "one line\n");
  expectStreamInStep(link);
}

TEST(NetFile, SendersReadErrorFailsTheReceiverAndKeepsTheStream) {
  // A directory opens but cannot be read (EISDIR) after the size went out.
  TempDir dir;
  Loopback link;
  std::unique_ptr<FileDesc> in = openFile(dir.path(), O_RDONLY);
  long long sent = 0;
  int sendErrno = 0;
  std::thread sender([&] {
    NetFile f(S(dir.path()), in.get(), link.a.get());
    sent = f.send();
    sendErrno = errno;
  });
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  long long received = r.receive();
  // Saved before the join and the checks, which may change errno.
  int receiveErrno = errno;
  sender.join();
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(sendErrno, EISDIR);
  EXPECT_EQ(received, -1);
  // The receiver's own file is an ordinary one, so EISDIR can only have come over the stream from
  // the sender.
  EXPECT_EQ(receiveErrno, EISDIR);
  expectStreamInStep(link);
}

TEST(NetFile, FileGrowingWhileSentArrivesAsItWasAtTheStart) {
  TempDir dir;
  const long long size = 4LL * 1024 * 1024;
  vd_test::appendPattern(dir.file("log"), size, 3);
  // Taken before the file grows: the copy must match these 4194304 bytes and not the 5242880 the
  // file has in the end.
  vd_test::Digest original = digestOf(dir.file("log"));
  Loopback link(true);
  std::unique_ptr<FileDesc> in = openFile(dir.file("log"), O_RDONLY);
  long long sent = 0;
  std::thread sender([&] {
    NetFile f(S(dir.file("log")), in.get(), link.a.get());
    sent = f.send();
  });
  // Bytes on the wire: the size is out, and the small buffers hold the
  // sender far from the file's end. Now the file grows.
  pollfd p{link.b_fd->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  vd_test::appendPattern(dir.file("log"), 1024 * 1024, 4);

  // Receiving starts only after the append; starting it earlier would let the sender run on and
  // perhaps finish before the file had grown.
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), size);
  sender.join();
  EXPECT_EQ(sent, size);
  EXPECT_EQ(digestOf(dir.file("copy")), original);
  expectStreamInStep(link);
}

TEST(NetFile, FileShrinkingWhileSentFailsBothSides) {
  TempDir dir;
  vd_test::appendPattern(dir.file("log"), 4LL * 1024 * 1024, 3);
  Loopback link(true);
  std::unique_ptr<FileDesc> in = openFile(dir.file("log"), O_RDONLY);
  long long sent = 0;
  int sendErrno = 0;
  std::thread sender([&] {
    NetFile f(S(dir.file("log")), in.get(), link.a.get());
    sent = f.send();
    sendErrno = errno;
  });
  pollfd p{link.b_fd->fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1);
  // The sender has announced 4194304 bytes and is blocked partway, so its next reads meet the end
  // of the file too early.
  ASSERT_EQ(::truncate(dir.file("log").c_str(), 0), 0);

  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), -1);
  // The sender's own error arrives here. A body that ends normally but with too few bytes gives
  // EPROTO instead, as the ShorterThanItsSize case shows.
  EXPECT_EQ(errno, EIO);
  sender.join();
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(sendErrno, EIO);
  expectStreamInStep(link);
}

TEST(NetFile, PeerClosingMidFileFailsTheReceiver) {
  TempDir dir;
  Loopback link;
  {
    // Half a body: size, one full chunk, then the peer is gone.
    vd::BodyWriter w(*link.a);
    // The inner block ends the writer, which was built on end a's stream, before closeA destroys
    // that stream.
    link.a->encode();
    ASSERT_TRUE(w.size(1 << 20));
    std::string chunk(vd::kMaxChunk, 'x');
    ASSERT_TRUE(w.chunk(chunk.data(), vd::kMaxChunk));
  }
  link.closeA();
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), -1);
  // Which error a lost peer gives is left open; it only has to be set.
  EXPECT_NE(errno, 0);
}

// Bodies that break their own form or size: each fails the receiver with
// EPROTO instead of leaving a wrong file.
struct Forged {
  const char* name;
  // -1 stands for an unknown size, which leaves no total to compare the chunks with.
  long long size;
  std::vector<int> chunks;  // lengths; a non-positive value is written as a bare marker
  // When false, the record is closed without the body's end being written.
  bool end;
};

class ForgedBody : public ::testing::TestWithParam<Forged> {};

TEST_P(ForgedBody, FailsWithEproto) {
  const Forged& f = GetParam();
  TempDir dir;
  Loopback link;
  std::thread writer([&] {
    vd::BodyWriter w(*link.a);
    link.a->encode();
    w.size(f.size);
    // The case of kMaxChunk + 1 asks for one byte more than this string holds. That byte is the
    // terminating null which data() includes; a longer overrun, or a vector of this size, would be
    // read out of bounds.
    std::string bytes(vd::kMaxChunk, 'y');
    for (int n : f.chunks) {
      if (n > 0) {
        w.chunk(bytes.data(), n);
      } else {
        // Writes the length alone with no bytes behind it, going past BodyWriter.
        xdr_int(link.a->xdrs(), &n);
      }
    }
    if (f.end) w.end();
    else link.a->endofrecord(1);
  });
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), -1);
  EXPECT_EQ(errno, EPROTO);
  writer.join();
}

// The first two carry 60 and 120 bytes against an announced 100. The last two announce -1, so no
// size check can fail them and the bad length alone must. The names become parts of test names, so
// they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ForgedBody,
    ::testing::Values(Forged{"ShorterThanItsSize", 100, {60}, true},
                      Forged{"LongerThanItsSize", 100, {60, 60}, true},
                      Forged{"EmptyWithASize", 5, {}, true},
                      Forged{"SizeBelowUnknown", -2, {}, true},
                      Forged{"NegativeLength", -1, {10, -7}, false},
                      Forged{"LengthAboveTheChunkBound", -1, {vd::kMaxChunk + 1}, false}),
    [](const ::testing::TestParamInfo<Forged>& info) { return std::string(info.param.name); });

TEST(NetFile, UnknownSizeIsTakenToTheEnd) {
  // A pipe cannot announce its size: the body says -1 and carries all.
  TempDir dir;
  Loopback link;
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  std::unique_ptr<FileDesc> pin(ends[0]), pout(ends[1]);
  // The text is larger than a pipe's usual 64 KiB, so the write blocks until the sender drains it
  // and needs a thread of its own.
  std::thread feeder([&] {
    std::string text(200000, 'p');
    pout->write(text.data(), text.size());
    // Closing the write end is what gives the sender its end of file; without it send() would wait
    // for more.
    pout->close();
  });
  long long sent = 0;
  std::thread sender([&] {
    // The name is no path that could be opened: the bytes come from the descriptor.
    NetFile f("pipe", pin.get(), link.a.get());
    sent = f.send();
  });
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), 200000);
  feeder.join();
  sender.join();
  EXPECT_EQ(sent, 200000);
  EXPECT_EQ(TempDir::read(dir.file("copy")), std::string(200000, 'p'));
}

TEST(NetFile, ReceiverThatCannotWriteReadsTheBodyToItsEnd) {
  // A descriptor open only for reading: every write fails (EBADF), and the
  // stream is still in step for the acknowledgement that follows.
  TempDir dir;
  dir.write("source", std::string(300000, 's'));
  // The target must exist beforehand, as it is opened below without O_CREAT.
  dir.write("target", "");
  Loopback link;
  std::unique_ptr<FileDesc> in = openFile(dir.file("source"), O_RDONLY);
  std::thread sender([&] {
    NetFile f("source", in.get(), link.a.get());
    f.send();
  });
  std::unique_ptr<FileDesc> out = openFile(dir.file("target"), O_RDONLY);
  NetFile r(S(dir.file("target")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), -1);
  // The receiver's own write error is the one reported, although the sender's body was sound.
  EXPECT_EQ(errno, EBADF);
  sender.join();
  expectStreamInStep(link);
}

TEST(SendUsersJcf, SendsTheFile) {
  TempDir dir;
  dir.write("job000012.jcf", "# @ executable = /bin/true\n# @ queue\n");
  Loopback link;
  // Returns 0 for success, not the byte count that NetFile::send gives.
  ASSERT_EQ(sendUsersJCF(S(dir.file("job000012.jcf")), link.a.get()), 0);
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  // The first line has 27 bytes and the second 10, newlines included.
  EXPECT_EQ(r.receive(), 37);
  EXPECT_EQ(TempDir::read(dir.file("copy")), "# @ executable = /bin/true\n# @ queue\n");
}

TEST(SendUsersJcf, MissingFileStillEndsTheBody) {
  TempDir dir;
  Loopback link;
  // Runs on the same thread as the receiver below, which would block for good if the failed call
  // had sent nothing.
  EXPECT_EQ(sendUsersJCF(S(dir.file("job000099.jcf")), link.a.get()), -1);
  EXPECT_EQ(errno, ENOENT);
  std::unique_ptr<FileDesc> out = openFile(dir.file("copy"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile r(S(dir.file("copy")), out.get(), link.b.get());
  EXPECT_EQ(r.receive(), -1);
  // The copy was opened with O_CREAT, so ENOENT is the sender's error carried in the body.
  EXPECT_EQ(errno, ENOENT);
  expectStreamInStep(link);
}

}  // namespace
