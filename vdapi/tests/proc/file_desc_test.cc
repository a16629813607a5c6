/*
 * Exercises FileDesc on real files, pipes and socket pairs: opening and closing, reads and writes
 * with a time limit, and callbacks on readiness. Most tests make two connected ends, give each to
 * a unique_ptr and play one against the other. A time limit is set on the end that is expected to
 * block, and failures show as -1 with the reason in errno. Two things reach beyond a single
 * object: the control of Thread, which a blocked read must give up, and the registrations served
 * by the static dispatchReady.
 */
#include "vdapi/net/file_desc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "vdapi/sync/thread.h"

namespace {

TEST(FileDesc, OpenGivesNullWithErrnoAndAnOpenedFileIsCloseOnExec) {
  vd_test::TempDir dir;
  // Cleared so that the ENOENT below can only come from this open.
  errno = 0;
  EXPECT_EQ(FileDesc::open(dir.file("missing").c_str(), O_RDONLY), nullptr);
  EXPECT_EQ(errno, ENOENT);

  std::unique_ptr<FileDesc> f(FileDesc::open(dir.file("data").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(f->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(f->write("hello", 5), 5);
  EXPECT_EQ(f->sync(), 0);
  struct stat st;
  ASSERT_EQ(fstat(f->fd(), &st), 0);
  // The mask removes the file type bits. Mode 0700 has no group or other bits, so a common umask
  // such as 022 does not change it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(f->close(), 0);
  EXPECT_EQ(f->close(), 0);  // a second close does nothing
  EXPECT_EQ(f->write("x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(vd_test::TempDir::read(dir.file("data")), "hello");
}

TEST(FileDesc, DeletingClosesTheDescriptor) {
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  EXPECT_TRUE(fcntl(ends[0]->fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(ends[1]->fd(), F_GETFD) & FD_CLOEXEC);
  std::unique_ptr<FileDesc> reader(ends[0]);
  // This is the only write end, so the read can return 0 only if the delete really closed it.
  // Otherwise it would wait for its time limit and return -1.
  delete ends[1];
  char c;
  EXPECT_EQ(reader->read(&c, 1), 0);  // the writer is gone: end of file
}

TEST(FileDesc, AReadWithoutDataEndsAtTheTimeOut) {
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  std::unique_ptr<FileDesc> reader(ends[0]), writer(ends[1]);
  EXPECT_EQ(reader->timeoutMs(), FileDesc::kDefaultTimeout * 1000);
  // The arguments are seconds and microseconds: 0 s and 20000 us make 20 ms.
  reader->setTimeout(0, 20000);
  EXPECT_EQ(reader->timeoutMs(), 20);
  char buf[8];
  errno = 0;
  EXPECT_EQ(reader->read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  // Data that arrives is read at once.
  ASSERT_EQ(writer->write("ab", 2), 2);
  EXPECT_EQ(reader->read(buf, sizeof buf), 2);
  reader->setTimeout(0, 0);
  EXPECT_EQ(reader->timeoutMs(), -1);  // no limit
}

TEST(FileDesc, AReaderWaitingForDataLetsAnotherThreadRun) {
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  std::unique_ptr<FileDesc> reader(ends[0]), writer(ends[1]);
  reader->setTimeout(0, 0);  // only the writer can end the read
  // Taken before the thread starts, so that the writer cannot get in ahead of the read.
  ASSERT_EQ(Thread::gainControl(), 1);
  // The writer needs the control to write; it gets it only if the blocked
  // read gave it up.
  std::thread other([&] {
    Thread::gainControl();
    writer->write("z", 1);
    Thread::loseControl();
  });
  char c = 0;
  EXPECT_EQ(reader->read(&c, 1), 1);
  EXPECT_EQ(c, 'z');
  EXPECT_TRUE(Thread::holdsControl());  // taken back after the wait
  Thread::loseControl();
  other.join();
}

// A pipe and a socket pair (a socket is written whole, a pipe in pieces):
// the two ends of one, blocking, as FileDesc takes them.
bool makeEnds(bool socket, std::unique_ptr<FileDesc>* reader, std::unique_ptr<FileDesc>* writer) {
  if (!socket) {
    FileDesc* ends[2];
    if (FileDesc::pipe(ends) != 0) return false;
    reader->reset(ends[0]);
    writer->reset(ends[1]);
    return true;
  }
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  // From here the FileDesc owns the descriptor and closes it when deleted.
  reader->reset(new FileDesc(sv[0]));
  writer->reset(new FileDesc(sv[1]));
  return true;
}

TEST(FileDesc, AWriteToAStuckReaderEndsAtTheTimeOut) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    std::unique_ptr<FileDesc> reader, writer;
    ASSERT_TRUE(makeEnds(socket, &reader, &writer));
    writer->setTimeout(0, 20000);
    std::string big(8 << 20, 'x');  // more than any pipe or socket buffer holds
    errno = 0;
    // Part of the data does fit into the buffer, but a write that runs out of time reports -1, not
    // the count so far.
    EXPECT_EQ(writer->write(big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
  }
}

TEST(FileDesc, AWriteLargerThanTheBufferArrivesWholeAndInOrder) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    std::unique_ptr<FileDesc> reader, writer;
    ASSERT_TRUE(makeEnds(socket, &reader, &writer));
    std::string sent(3 << 20, '\0');
    // The term i * 7 repeats every 256 bytes, so i / 4096 adds one per 4096-byte block: byte 0 is
    // 0 and byte 4096 is 1. A lost or swapped block therefore shows up.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    // The reader needs its own thread: 3 MiB do not fit into the buffer, and without draining the
    // write would run out of time.
    std::thread drain([&] {
      char buf[65536];
      ssize_t n;
      while (got.size() < sent.size() && (n = reader->read(buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(writer->write(sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    drain.join();
    EXPECT_TRUE(got == sent);
  }
}

TEST(FileDesc, AWriteWithoutReaderFailsWithEpipe) {
  struct sigaction ign, old;
  sigemptyset(&ign.sa_mask);
  ign.sa_flags = 0;
  ign.sa_handler = SIG_IGN;
  // By default SIGPIPE would end the test process before write could return EPIPE. The old action
  // is put back at the end for the tests that follow.
  sigaction(SIGPIPE, &ign, &old);
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  delete ends[0];
  std::unique_ptr<FileDesc> writer(ends[1]);
  EXPECT_EQ(writer->write("x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

struct Hits {
  int count = 0;
  FileDesc* rearm = nullptr;
};

void onReady(void* arg) {
  Hits* hits = static_cast<Hits*>(arg);
  ++hits->count;
  // Registers again from inside the callback, so this new registration must survive the end of the
  // dispatch that is running.
  if (hits->rearm) hits->rearm->register_fd(onReady, arg);
}

TEST(FileDesc, ARegistrationServesOneReadiness) {
  FileDesc* ends[2];
  ASSERT_EQ(FileDesc::pipe(ends), 0);
  std::unique_ptr<FileDesc> reader(ends[0]), writer(ends[1]);
  Hits hits;
  EXPECT_EQ(FileDesc::dispatchReady(0), 0);  // nothing registered
  ASSERT_EQ(reader->register_fd(onReady, &hits), 0);
  EXPECT_EQ(FileDesc::dispatchReady(0), 0);  // registered, nothing to read
  ASSERT_EQ(writer->write("a", 1), 1);
  // Returns the number of callbacks run; the argument is the longest wait in milliseconds.
  EXPECT_EQ(FileDesc::dispatchReady(1000), 1);
  EXPECT_EQ(FileDesc::dispatchReady(0), 0);  // one-shot: still readable, not registered
  EXPECT_EQ(hits.count, 1);

  hits.rearm = reader.get();  // the callback registers again
  ASSERT_EQ(reader->register_fd(onReady, &hits), 0);
  // The byte is never read, so the pipe stays readable and each dispatch fires once: one hit from
  // before plus two here make 3.
  EXPECT_EQ(FileDesc::dispatchReady(0), 1);
  EXPECT_EQ(FileDesc::dispatchReady(0), 1);
  EXPECT_EQ(hits.count, 3);

  // The last callback has left a registration standing and the byte is still there, so only its
  // removal can make the next dispatch return 0.
  reader->close();  // closing removes the registration
  EXPECT_EQ(FileDesc::dispatchReady(0), 0);
  EXPECT_EQ(reader->register_fd(onReady, &hits), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
