// The accounting merge: the merged file's name, and the GetHistory exchange
// against a daemon side on a socket pair.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"
#include "vdapi/history/acct_mrg_command.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/file_body.h"

namespace {

// Exercises the accounting merge command without a real daemon: first the file name it builds,
// then what it does with a history transfer. For the transfers a thread plays the daemon on one
// end of a socket pair while the command receives on the other, and the thread is joined before
// its results are read. The merged file on disk is then compared with the bytes sent. The last
// test has no connector and expects the command to report that.
TEST(AcctMrgCommand, NamesTheMergedFileToTheMinute) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  // Months count from 0, so 2 is March and the name gets 03; the 59 seconds set below do not
  // appear in 202603070905.
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 59;
  // A negative value lets mktime work out whether daylight saving time applies.
  t.tm_isdst = -1;
  time_t when = mktime(&t);
  struct Case {
    bool reservation;
    const char* dir;
    const char* want;
  };
  const Case kCases[] = {
      {false, "/var/acct", "/var/acct/globalhist.202603070905"},
      {false, "/var/acct/", "/var/acct/globalhist.202603070905"},
      {true, "/var/acct", "/var/acct/reservation_globalhist.202603070905"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    AcctMrgCommand cmd(string("vdacctmrg"), c.reservation);
    cmd.directory() = c.dir;
    cmd.buildFileName(when);
    EXPECT_STREQ(cmd.fileName().c_str(), c.want);
  }
}

// The file as the daemon's NetFile sends it: one body, in pieces.
void sendBody(VdStream& s, const std::string& bytes) {
  vd::BodyWriter body(s);
  body.size(static_cast<long long>(bytes.size()));
  // The last piece is whatever remains, so the pieces add up to the size announced first.
  for (size_t at = 0; at < bytes.size(); at += vd::kMaxChunk) {
    body.chunk(bytes.data() + at, static_cast<int>(std::min<size_t>(vd::kMaxChunk, bytes.size() - at)));
  }
  body.end();
}

// The daemon's side of one GetHistory: reads the kind, answers `answer`
// (followed by `bytes` when positive), then reads the acknowledgement.
void daemonSide(int fd, int answer, std::string bytes, int* kind, int* ack) {
  FileDesc f(fd);
  VdStream s(&f);
  s.decode();
  s.skiprecord();
  // Without a kind there is nothing to answer; the caller's kind keeps its -1 and its check fails.
  if (!xdr_int(s.xdrs(), kind)) return;
  s.encode();
  xdr_int(s.xdrs(), &answer);
  // A refusal has no body and gets no acknowledgement, so the record is flushed here and ack is
  // left alone.
  if (answer <= 0) {
    s.endofrecord(1);
    return;
  }
  sendBody(s, bytes);
  s.decode();
  s.skiprecord();
  xdr_int(s.xdrs(), ack);
}

TEST(AcctMrgCommand, ReceivesAppendsSyncsThenAcknowledges) {
  vd_test::TempDir dir;
  std::string first(70000, 'a');  // more than one piece of the transfer
  std::string second = "second transfer";
  struct Case {
    int answer;
    const std::string* bytes;
    int status;
  };
  // The order matters: the three refusals fall between two transfers, so the file must stay at
  // 70000 bytes through them and end at 70015.
  const Case kCases[] = {
      {static_cast<int>(first.size()), &first, AcctMrgCommand::kTransferred},
      {-3, nullptr, AcctMrgCommand::kRefused},
      {-2, nullptr, AcctMrgCommand::kNoHistory},
      {-1, nullptr, AcctMrgCommand::kEmpty},
      {static_cast<int>(second.size()), &second, AcctMrgCommand::kTransferred},
  };
  AcctMrgCommand cmd(string("vdacctmrg"), false);
  cmd.directory() = dir.path().c_str();
  // Named once, before the loop, so that all the transfers go to the same file.
  cmd.buildFileName();
  std::string merged;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    int kind = -1, ack = -1;
    std::thread daemon(daemonSide, sv[1], c.answer, c.bytes ? *c.bytes : std::string(), &kind, &ack);
    {
      // The inner scope ends this side of the connection before the join, so a daemon still
      // waiting to read is not left hanging.
      FileDesc f(sv[0]);
      VdStream s(&f);
      EXPECT_EQ(cmd.receiveHistory(s), c.status);
    }
    // The thread writes kind and ack through pointers to this iteration's locals; they may be read
    // only after the join.
    daemon.join();
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(cmd.status(), c.status);
    if (c.bytes) {
      EXPECT_EQ(ack, 1);
      EXPECT_EQ(cmd.bytes(), static_cast<long>(c.bytes->size()));
      merged += *c.bytes;
    }
    EXPECT_EQ(vd_test::TempDir::read(cmd.fileName().c_str()), merged);
  }
}

TEST(AcctMrgCommand, ATransferCutShortLeavesNoPartAndNoAcknowledgement) {
  vd_test::TempDir dir;
  AcctMrgCommand cmd(string("vdacctmrg"), true);
  cmd.directory() = dir.path().c_str();
  cmd.buildFileName();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::thread daemon([fd = sv[1]] {
    FileDesc f(fd);
    VdStream s(&f);
    s.decode();
    s.skiprecord();
    int kind = 0;
    xdr_int(s.xdrs(), &kind);
    s.encode();
    int size = 1000;  // announces more than it sends, then hangs up
    std::string some(100, 'r');
    xdr_int(s.xdrs(), &size);
    vd::BodyWriter body(s);
    body.size(size);
    body.chunk(some.data(), 100);
    // Flushes the 100 bytes without body.end(), so the receiver gets a real part of the body
    // before the connection ends 900 bytes short.
    s.endofrecord(1);
  });
  {
    FileDesc f(sv[0]);
    VdStream s(&f);
    EXPECT_EQ(cmd.receiveHistory(s), AcctMrgCommand::kReceiveError);
  }
  daemon.join();
  // The 100 bytes that did arrive must not stay in the merged file.
  EXPECT_EQ(vd_test::TempDir::read(cmd.fileName().c_str()), "");
  EXPECT_EQ(cmd.bytes(), 0);
}

TEST(AcctMrgCommand, WithoutAConnectorNoConnection) {
  AcctMrgCommand cmd(string("vdacctmrg"), false);
  // The connector is a static member, so this setting holds for every command in the process.
  AcctMrgCommand::connector = nullptr;
  cmd.sendTransaction(1, string("sched.example.org"));
  EXPECT_EQ(cmd.status(), AcctMrgCommand::kNoConnection);
}

}  // namespace
