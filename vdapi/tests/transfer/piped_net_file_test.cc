#include "vdapi/transfer/piped_net_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/tests/transfer/file_fixtures.h"
#include "vdapi/tests/transfer/loopback.h"
#include "vdapi/transfer/file_body.h"

namespace {

using vd_test::digestOf;
using vd_test::Loopback;
using vd_test::TempDir;

string S(const std::string& text) { return string(text.c_str()); }

// A one-way pipe with a record stream on each end, as between a daemon and
// its child process.
struct PipeStreams {
  PipeStreams() {
    FileDesc* ends[2];
    EXPECT_EQ(FileDesc::pipe(ends), 0);
    rfd.reset(ends[0]);
    wfd.reset(ends[1]);
    reader.reset(new VdStream(rfd.get()));
    writer.reset(new VdStream(wfd.get()));
  }
  void closeWriter() {
    writer.reset();
    wfd.reset();
  }
  std::unique_ptr<FileDesc> rfd, wfd;
  std::unique_ptr<VdStream> reader, writer;
};

std::unique_ptr<FileDesc> openFile(const std::string& path, int flags) {
  std::unique_ptr<FileDesc> f(FileDesc::open(path.c_str(), flags, 0600));
  EXPECT_TRUE(f) << path << ": " << strerror(errno);
  return f;
}

// Runs `op`, returning the error it threw (null when none); the count
// goes to *bytes.
template <typename Op>
std::unique_ptr<VdError> attempt(Op op, long long* bytes = nullptr) {
  try {
    long long n = op();
    if (bytes) *bytes = n;
  } catch (VdError* e) {
    return std::unique_ptr<VdError>(e);
  }
  return nullptr;
}

void sendInt(NetRecordStream& s, int value) {
  s.encode();
  ASSERT_TRUE(xdr_int(s.xdrs(), &value));
  ASSERT_TRUE(s.endofrecord(1));
}

int readInt(NetRecordStream& s) {
  s.decode();
  EXPECT_TRUE(s.skiprecord());
  int v = -12345;
  EXPECT_TRUE(xdr_int(s.xdrs(), &v));
  return v;
}

TEST(PipedNetFile, FileToChildRelayedToSocketAndBack) {
  // file -> sendFile -> pipe -> forwardFileToSocket -> socket ->
  // forwardFileToPipe -> pipe -> receiveFile -> file. The relays have no
  // local file.
  TempDir dir;
  const long long size = 5LL * 1024 * 1024 + 17;
  vd_test::appendPattern(dir.file("source"), size, 11);
  PipeStreams toRelay, fromRelay;
  Loopback link;

  std::unique_ptr<FileDesc> in = openFile(dir.file("source"), O_RDONLY);
  std::unique_ptr<FileDesc> out = openFile(dir.file("target"), O_WRONLY | O_CREAT | O_TRUNC);
  long long sent = -2, out1 = -2, out2 = -2, received = -2;
  std::unique_ptr<VdError> e1, e2, e3, e4;
  std::thread child([&] {
    PipedNetFile p(S(dir.file("source")), in.get(), nullptr, nullptr, toRelay.writer.get());
    e1 = attempt([&] { return p.sendFile(); }, &sent);
  });
  std::thread relayOut([&] {
    PipedNetFile p(S("source"), nullptr, link.a.get(), toRelay.reader.get(), nullptr);
    e2 = attempt([&] { return p.forwardFileToSocket(); }, &out1);
  });
  std::thread relayIn([&] {
    PipedNetFile p(S("source"), nullptr, link.b.get(), nullptr, fromRelay.writer.get());
    e3 = attempt([&] { return p.forwardFileToPipe(); }, &out2);
  });
  PipedNetFile last(S(dir.file("target")), out.get(), nullptr, fromRelay.reader.get(), nullptr);
  e4 = attempt([&] { return last.receiveFile(); }, &received);
  child.join();
  relayOut.join();
  relayIn.join();
  EXPECT_FALSE(e1 || e2 || e3 || e4);
  EXPECT_EQ(sent, size);
  EXPECT_EQ(out1, size);
  EXPECT_EQ(out2, size);
  EXPECT_EQ(received, size);
  EXPECT_EQ(digestOf(dir.file("target")), digestOf(dir.file("source")));
}

TEST(PipedNetFile, SendersReadErrorIsSoftAlongTheRelay) {
  // The child cannot read its file: every hop reports a soft error, the
  // final receiver discards, and every stream is still in step.
  TempDir dir;
  PipeStreams child;
  Loopback link;
  std::unique_ptr<FileDesc> unreadable = openFile(dir.path(), O_RDONLY);
  std::unique_ptr<VdError> e1, e2;
  std::thread sender([&] {
    PipedNetFile p(S(dir.path()), unreadable.get(), nullptr, nullptr, child.writer.get());
    e1 = attempt([&] { return p.sendFile(); });
    sendInt(*child.writer, 1);
  });
  PipedNetFile relay(S("dir"), nullptr, link.a.get(), child.reader.get(), nullptr);
  e2 = attempt([&] { return relay.forwardFileToSocket(); });
  sender.join();
  ASSERT_TRUE(e1);
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e1->isSoft());
  EXPECT_TRUE(e2->isSoft());
  EXPECT_NE(std::string(e2->text()).find(strerror(EISDIR)), std::string::npos) << e2->text();
  EXPECT_FALSE(relay.droppedStream(link.a.get()));
  EXPECT_FALSE(relay.droppedStream(child.reader.get()));
  EXPECT_EQ(readInt(*child.reader), 1);

  std::unique_ptr<FileDesc> out = openFile(dir.file("target"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile receiver(S(dir.file("target")), out.get(), link.b.get());
  EXPECT_EQ(receiver.receive(), -1);
  EXPECT_EQ(errno, EISDIR);
  sendInt(*link.a, 2);
  EXPECT_EQ(readInt(*link.b), 2);
}

TEST(PipedNetFile, ChildDyingMidFileFailsTheRelayButNotTheReceiver) {
  // The relay loses its input half-way: it drops that stream, yet still
  // ends the body downstream with the failure marker, so the receiver
  // fails at once instead of waiting, and the socket stays in step.
  TempDir dir;
  PipeStreams child;
  Loopback link;
  std::thread dying([&] {
    vd::BodyWriter w(*child.writer);
    child.writer->encode();
    w.size(1 << 20);
    std::string chunk(vd::kMaxChunk, 'c');
    w.chunk(chunk.data(), vd::kMaxChunk);
    child.closeWriter();
  });
  PipedNetFile relay(S("job.cmd"), nullptr, link.a.get(), child.reader.get(), nullptr);
  std::unique_ptr<VdError> e;
  std::thread relaying([&] { e = attempt([&] { return relay.forwardFileToSocket(); }); });

  std::unique_ptr<FileDesc> out = openFile(dir.file("target"), O_WRONLY | O_CREAT | O_TRUNC);
  NetFile receiver(S(dir.file("target")), out.get(), link.b.get());
  EXPECT_EQ(receiver.receive(), -1);
  dying.join();
  relaying.join();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->isSoft());
  EXPECT_TRUE(relay.droppedStream(child.reader.get()));
  EXPECT_FALSE(relay.droppedStream(link.a.get()));
  sendInt(*link.a, 3);
  EXPECT_EQ(readInt(*link.b), 3);
}

TEST(PipedNetFile, OutputLostKeepsTheInputInStep) {
  // The socket's peer is gone: the relay drops the socket, reads the rest
  // of the child's body, and the child's stream is still usable.
  signal(SIGPIPE, SIG_IGN);  // as the daemons do
  PipeStreams child;
  Loopback link;
  link.b.reset();
  link.b_fd.reset();
  std::thread sender([&] {
    vd::BodyWriter w(*child.writer);
    child.writer->encode();
    std::string chunk(vd::kMaxChunk, 'd');
    w.size(40LL * vd::kMaxChunk);
    for (int i = 0; i < 40; ++i) w.chunk(chunk.data(), vd::kMaxChunk);
    w.end();
    sendInt(*child.writer, 5);
  });
  PipedNetFile relay(S("job.cmd"), nullptr, link.a.get(), child.reader.get(), nullptr);
  std::unique_ptr<VdError> e = attempt([&] { return relay.forwardFileToSocket(); });
  sender.join();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->isSoft());
  EXPECT_TRUE(relay.droppedStream(link.a.get()));
  EXPECT_FALSE(relay.droppedStream(child.reader.get()));
  EXPECT_EQ(readInt(*child.reader), 5);
}

TEST(PipedNetFile, MissingStreamsAreRefusedWithoutTouchingAnything) {
  PipedNetFile nothing(S("x"), nullptr, nullptr, nullptr, nullptr);
  for (auto op : {&PipedNetFile::sendFile, &PipedNetFile::receiveFile, &PipedNetFile::forwardFileToSocket,
                  &PipedNetFile::forwardFileToPipe}) {
    std::unique_ptr<VdError> e = attempt([&] { return (nothing.*op)(); });
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isSoft());
  }
}

}  // namespace
