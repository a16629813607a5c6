// The relays of cluster files between two queue daemons in process, as
// root: each side its own real vduserproxy as the owner vdtest1, the two
// daemon sides on the two ends of a socket pair (one on a thread of its
// own), or one side against a scripted peer for the breaks a real one
// never makes. The staging flags are the daemon's operations'.
#include <signal.h>
#include <sys/socket.h>

#include <future>

#include "schedd/tests/proxy_process_fixture.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/file_body.h"

namespace {

using namespace proxy_process_test;
using vd_test::TempDir;

// One end of the transaction stream: the stream and its descriptor.
struct End {
  explicit End(int fd) : desc(new FileDesc(fd)), stream(desc.get()) {}
  std::unique_ptr<FileDesc> desc;
  VdStream stream;
};

struct Ends {
  Ends() {
    int sv[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    sender = std::make_unique<End>(sv[0]);
    receiver = std::make_unique<End>(sv[1]);
  }
  std::unique_ptr<End> sender, receiver;
};

bool writeInt(VdStream& s, int value) {
  s.encode();
  return xdr_int(s.xdrs(), &value) && s.endofrecord(1);
}

bool readInt(VdStream& s, int* value) {
  s.decode();
  return s.moveToNextRecord() && xdr_int(s.xdrs(), value);
}

bool contains(const string& text, const std::string& part) {
  return std::string(text.c_str()).find(part) != std::string::npos;
}

// One side's outcome.
struct Side {
  int rc = 99;
  string text;
};

class RelayTest : public ProxyProcessTest {
 protected:
  void SetUp() override {
    ProxyProcessTest::SetUp();
    // As in the daemons: a write to a closed peer fails, it does not kill.
    signal(SIGPIPE, SIG_IGN);
  }

  // The receiving daemon's "-w" proxy as the re-parse leaves it: started
  // and given the owner's identity, for receiveClusterInputFiles.
  UserProxyProcess* runningWriter(VdStream& s, LmJob* j, string& text) {
    UserProxyProcess* p = new UserProxyProcess(&s, "-w", j, text);
    p->get_ref("test");
    EXPECT_EQ(p->spawnChild(), 0) << text.c_str();
    EXPECT_EQ(p->giveChildIdentity(), 0) << text.c_str();
    return p;
  }

  // The input files of `sent` from the sender's side to the receiver's,
  // whose running proxy writes them for `taken`.
  void relayInputs(LmJob* sent, LmJob* taken, Side& out, Side& in, Ends* on = nullptr) {
    Ends own;
    Ends& ends = on ? *on : own;
    UserProxyProcess* writer = runningWriter(ends.receiver->stream, taken, in.text);
    auto receiving = std::async(std::launch::async, [&] {
      return daemon_->receiveClusterInputFiles(taken, writer, ends.receiver->stream, in.text);
    });
    out.rc = daemon_->sendClusterInputFiles(sent, ends.sender->stream, out.text);
    in.rc = receiving.get();
    releaseLast(writer);
  }

  void relayOutputs(LmJob* sent, LmJob* taken, Side& out, Side& in) {
    Ends ends;
    auto receiving = std::async(std::launch::async, [&] {
      return daemon_->receiveClusterOutputFiles(taken, ends.receiver->stream, in.text);
    });
    out.rc = daemon_->sendClusterOutputFiles(sent, ends.sender->stream, out.text);
    in.rc = receiving.get();
  }

  // A folder only root may write into.
  std::string rootFolder() {
    std::string dir = work_ + "/roots";
    mkdir(dir.c_str(), 0755);
    return dir;
  }
};

// Three files each way, each written as the owner under its other name;
// the input copies carry bit 0x2 and the sent output 0x4, and the spool's
// clearing deletes exactly those copies.
TEST_F(RelayTest, ThreeFilesGoEachWayAsTheOwner) {
  std::string dir = stage();
  std::vector<std::pair<std::string, std::string>> inputs, outputs;
  std::vector<std::string> contents = {"first\n", "", std::string(300000, 'x')};
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    inputs.push_back({file("in" + n, contents[i]), dir + "/in" + n});
    outputs.push_back({work_ + "/out" + n, file("stage/out" + n, contents[i] + n)});
  }
  LmJob* sent = job(inputs);
  LmJob* taken = job(inputs);
  Side out, in;
  relayInputs(sent, taken, out, in);
  ASSERT_EQ(out.rc, 0) << out.text.c_str();
  ASSERT_EQ(in.rc, 0) << in.text.c_str();
  for (int i = 0; i < 3; ++i) {
    std::string copy = inputs[i].second;
    EXPECT_EQ(TempDir::read(copy), contents[i]);
    struct stat st = {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner().uid);
  }
  EXPECT_EQ(sent->stagingFlags(), 0);
  EXPECT_EQ(taken->stagingFlags(), STAGING_INPUT_COPIED);

  LmJob* ran = job({}, outputs);
  LmJob* home = job({}, outputs);
  relayOutputs(ran, home, out, in);
  ASSERT_EQ(out.rc, 0) << out.text.c_str();
  ASSERT_EQ(in.rc, 0) << in.text.c_str();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TempDir::read(outputs[i].first), contents[i] + std::to_string(i));
  EXPECT_EQ(ran->stagingFlags(), STAGING_OUTPUT_COPIED);
  EXPECT_EQ(home->stagingFlags(), 0);

  EXPECT_EQ(daemon_->deleteClusterFiles(taken), 0);
  EXPECT_EQ(daemon_->deleteClusterFiles(ran), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(exists(inputs[i].second));
    EXPECT_FALSE(exists(outputs[i].second));
    EXPECT_TRUE(exists(inputs[i].first));
    EXPECT_TRUE(exists(outputs[i].first));
  }
  EXPECT_EQ(taken->stagingFlags(), 0);
  EXPECT_EQ(ran->stagingFlags(), 0);
}

// The sender's owner cannot read the second file: its 0 goes to the
// receiver, which stops (-1); the sender reads its child's final
// acknowledgement and fails (-2) with the child's reason. The first copy
// came, the third was never tried, and the first goes with the job.
TEST_F(RelayTest, AnUnreadableSecondFileStopsBothSides) {
  std::string dir = stage();
  std::string secret = file("b", "root's", 0600, true);
  std::vector<std::pair<std::string, std::string>> inputs = {
      {file("a", "readable"), dir + "/a"}, {secret, dir + "/b"}, {file("c", "third"), dir + "/c"}};
  LmJob* sent = job(inputs);
  LmJob* taken = job(inputs);
  Side out, in;
  relayInputs(sent, taken, out, in);
  EXPECT_EQ(out.rc, -2);
  EXPECT_TRUE(contains(out.text, "3867-890 The vduserproxy child process of the Schedd on  could not copy all files.\n"))
      << out.text.c_str();
  EXPECT_TRUE(contains(out.text, "3867-868 Cannot open the input file " + secret + ", errno = 13")) << out.text.c_str();
  EXPECT_EQ(in.rc, -1) << in.text.c_str();
  EXPECT_EQ(TempDir::read(dir + "/a"), "readable");
  EXPECT_FALSE(exists(dir + "/b"));
  EXPECT_FALSE(exists(dir + "/c"));
  EXPECT_EQ(taken->stagingFlags(), STAGING_INPUT_COPIED);
  // b and c never came: their deletions fail (logged), a's goes.
  EXPECT_EQ(daemon_->deleteClusterFiles(taken), -2);
  EXPECT_FALSE(exists(dir + "/a"));
  EXPECT_EQ(taken->stagingFlags(), 0);
}

// The receiver's child cannot create the second file: the receiver
// answers 0, reads the file's and the final acknowledgement and fails with
// the child's reason (-2); the sender stops with -1 and still reads its
// child's acknowledgement. The sender's output copies stay (no 0x4).
TEST_F(RelayTest, AReceiverThatCannotCreateAFileAnswersZero) {
  std::string dir = stage();
  std::string roots = rootFolder();
  std::vector<std::pair<std::string, std::string>> outputs = {{work_ + "/o1", file("stage/o1", "one")},
                                                               {roots + "/o2", file("stage/o2", "two")},
                                                               {work_ + "/o3", file("stage/o3", "three")}};
  LmJob* ran = job({}, outputs);
  LmJob* home = job({}, outputs);
  Side out, in;
  relayOutputs(ran, home, out, in);
  EXPECT_EQ(out.rc, -1) << out.text.c_str();
  EXPECT_EQ(in.rc, -2);
  EXPECT_TRUE(contains(in.text, "3867-890 The vduserproxy child process of the Schedd on  could not copy all files.\n"))
      << in.text.c_str();
  EXPECT_TRUE(contains(in.text, "3867-866 Cannot open output file " + roots + "/")) << in.text.c_str();
  EXPECT_EQ(TempDir::read(work_ + "/o1"), "one");
  EXPECT_FALSE(exists(roots + "/o2"));
  EXPECT_FALSE(exists(work_ + "/o3"));
  EXPECT_EQ(ran->stagingFlags(), 0);
  EXPECT_TRUE(exists(dir + "/o2"));
}

// A relay error that left both sides in step (0x40: here the sender's
// owner names a folder, which opens but cannot be read) refuses the file
// with -1 on both sides, each with 3867-877 and the error's text, and
// neither stream is marked failed.
TEST_F(RelayTest, ASoftRelayErrorRefusesTheFileOnBothSides) {
  std::string dir = stage();
  std::string folder = work_ + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  std::vector<std::pair<std::string, std::string>> inputs = {{file("a", "first"), dir + "/a"}, {folder, dir + "/f"}};
  LmJob* sent = job(inputs);
  LmJob* taken = job(inputs);
  Ends ends;
  Side out, in;
  relayInputs(sent, taken, out, in, &ends);
  const std::string relay = "3867-877 The Schedd on  encountered the following error while attempting to transmit the file ";
  EXPECT_EQ(out.rc, -1) << out.text.c_str();
  EXPECT_TRUE(contains(out.text, relay + folder + ":\n")) << out.text.c_str();
  EXPECT_EQ(in.rc, -1) << in.text.c_str();
  EXPECT_TRUE(contains(in.text, relay + dir + "/f:\n")) << in.text.c_str();
  EXPECT_FALSE(UserProxyProcess::transactionStreamFailed(ends.sender->stream));
  EXPECT_FALSE(UserProxyProcess::transactionStreamFailed(ends.receiver->stream));
  EXPECT_EQ(TempDir::read(dir + "/a"), "first");
  EXPECT_FALSE(exists(dir + "/f"));
}

// Without 0x40: the peer went away in the middle of a body. The side that
// saw it fails with -2 and 3867-877, its transaction stream is marked
// failed (shut down), no acknowledgement is waited for, and nothing of the
// broken file stays.
TEST_F(RelayTest, AHardRelayErrorMarksTheTransactionStreamFailed) {
  std::string dir = stage();
  {
    SCOPED_TRACE("the sender, its receiver gone after its 1");
    LmJob* sent = job({{file("big", std::string(4 << 20, 'b')), dir + "/big"}});
    Ends ends;
    std::thread peer([&] {
      int ready = -9;
      EXPECT_TRUE(readInt(ends.receiver->stream, &ready));
      EXPECT_EQ(ready, 1);
      EXPECT_TRUE(writeInt(ends.receiver->stream, 1));
      ends.receiver->desc->close();
    });
    Side out;
    out.rc = daemon_->sendClusterInputFiles(sent, ends.sender->stream, out.text);
    peer.join();
    EXPECT_EQ(out.rc, -2);
    EXPECT_TRUE(contains(out.text, "3867-877 The Schedd on  encountered the following error while attempting to "
                                   "transmit the file " + work_ + "/big:\n"))
        << out.text.c_str();
    EXPECT_TRUE(UserProxyProcess::transactionStreamFailed(ends.sender->stream));
  }
  {
    SCOPED_TRACE("the receiver, its sender gone in the body");
    LmJob* taken = job({{"", dir + "/cut"}});
    Ends ends;
    Side in;
    UserProxyProcess* writer = runningWriter(ends.receiver->stream, taken, in.text);
    std::thread peer([&] {
      VdStream& s = ends.sender->stream;
      EXPECT_TRUE(writeInt(s, 1));
      int ready = -9;
      EXPECT_TRUE(readInt(s, &ready));
      EXPECT_EQ(ready, 1);
      s.encode();
      vd::BodyWriter body(s);
      std::string part(10000, 'p');
      EXPECT_TRUE(body.size(1 << 20) && body.chunk(part.data(), static_cast<int>(part.size())));
      // Most of the chunk has left in full fragments; the rest and the
      // body's end never come.
      ends.sender->desc->close();
    });
    in.rc = daemon_->receiveClusterInputFiles(taken, writer, ends.receiver->stream, in.text);
    peer.join();
    releaseLast(writer);
    EXPECT_EQ(in.rc, -2);
    EXPECT_TRUE(contains(in.text, "3867-877 The Schedd on  encountered the following error while attempting to "
                                  "transmit the file " + dir + "/cut:\n"))
        << in.text.c_str();
    EXPECT_TRUE(UserProxyProcess::transactionStreamFailed(ends.receiver->stream));
    EXPECT_FALSE(exists(dir + "/cut"));
    EXPECT_EQ(taken->stagingFlags(), STAGING_INPUT_COPIED);
  }
}

// A job without the list relays nothing and starts no child; a relay made
// without a transaction stream refuses.
TEST_F(RelayTest, NothingToRelayIsNoChildAndNoStreamIsARefusal) {
  LmJob* bare = job({});
  Ends ends;
  string text;
  EXPECT_EQ(daemon_->sendClusterInputFiles(bare, ends.sender->stream, text), 0);
  EXPECT_EQ(daemon_->sendClusterOutputFiles(bare, ends.sender->stream, text), 0);
  EXPECT_EQ(daemon_->receiveClusterOutputFiles(bare, ends.receiver->stream, text), 0);
  EXPECT_EQ(daemon_->receiveClusterInputFiles(bare, nullptr, ends.receiver->stream, text), 0);
  EXPECT_EQ(text.length(), 0);
  EXPECT_EQ(bare->stagingFlags(), 0);
  LmJob* one = job({{file("x", "x"), work_ + "/y"}});
  UserProxyProcess* p = new UserProxyProcess("-r", one, text);
  p->get_ref("test");
  EXPECT_EQ(p->sendInputFiles(), -2);
  EXPECT_TRUE(contains(text, "The files cannot be relayed without a transaction stream.\n")) << text.c_str();
  releaseLast(p);
}

}  // namespace
