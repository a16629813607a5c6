// The queue daemon's side of the user proxy in process, as root: the local
// staging operations with the real vduserproxy as the job's owner, the
// staging flags they keep, and the answers only a stand-in child gives.
// Every row ends with the object's last reference released.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rpc/xdr.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/tests/proxy_process_fixture.h"
#include "schedd/tests/schedd_test_support.h"
#include "schedd/user_proxy_process.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/model/cluster_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/proc/process_manager.h"
#include "vdapi/store/job_queue.h"

namespace {

using namespace proxy_process_test;
using vd_test::TempDir;

// copyInputFiles(1), copyOutputFiles and deleteFiles() as the owner, with
// the staging flags as the daemon's operations keep them: 0x2 before the
// copy in (written back at once for a stored job), 0x4 after the copy
// back, both cleared by the deletion, which takes the copies only.
TEST_F(ProxyProcessTest, TheCopiesInAndBackAndTheirDeletionRunAsTheOwner) {
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  std::string in = file("in.dat", "input bytes", 04750);
  std::string dir = stage();
  std::string result = file("stage/result.dat", "result bytes");
  std::string same = file("same.dat", "staged onto itself");
  LmJob* j = job({{in, dir + "/in.dat"}, {same, same}}, {{work_ + "/out.dat", result}});
  store(j);

  string error;
  ASSERT_EQ(daemon_->copyLocalClusterInputFiles(j, nullptr, error), 0) << error.c_str();
  EXPECT_EQ(TempDir::read(dir + "/in.dat"), "input bytes");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/in.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner().uid);
  EXPECT_EQ(st.st_gid, owner().gid);
  EXPECT_EQ(st.st_mode & 07777, 04750u);
  EXPECT_EQ(j->stagingFlags(), STAGING_WRITE_BACK | STAGING_INPUT_COPIED);
  EXPECT_EQ(storedFlags(j->queueKey()), STAGING_WRITE_BACK | STAGING_INPUT_COPIED);

  ASSERT_EQ(daemon_->copyLocalClusterOutputFiles(j, error), 0) << error.c_str();
  EXPECT_EQ(TempDir::read(work_ + "/out.dat"), "result bytes");
  EXPECT_EQ(storedFlags(j->queueKey()), STAGING_WRITE_BACK | STAGING_INPUT_COPIED | STAGING_OUTPUT_COPIED);
  // Run again after a restart: copied back already, nothing runs.
  unlink(result.c_str());
  EXPECT_EQ(daemon_->copyLocalClusterOutputFiles(j, error), 0) << error.c_str();
  file("stage/result.dat", "result bytes");

  EXPECT_EQ(daemon_->deleteClusterFiles(j), 0);
  EXPECT_FALSE(exists(dir + "/in.dat"));
  EXPECT_FALSE(exists(result));
  EXPECT_TRUE(exists(in));
  EXPECT_TRUE(exists(same));  // the owner's only copy
  EXPECT_TRUE(exists(work_ + "/out.dat"));
  EXPECT_EQ(j->stagingFlags(), STAGING_WRITE_BACK);
  EXPECT_EQ(error.length(), 0);
}

// A refused copy in was rolled back by the proxy: bit 0x2 goes again, so
// that the spool's clearing deletes nothing of the owner's. The reason
// names the file the owner could not read.
TEST_F(ProxyProcessTest, AnAcknowledgedFailedCopyInLeavesNoCopyToDelete) {
  ASSERT_EQ(daemon_->createJobQueue(), nullptr);
  std::string dir = stage();
  std::string earlier = file("stage/secret", "the owner's earlier file");
  LmJob* j = job({{file("secret", "root's", 0600, true), dir + "/secret"}});
  store(j);
  string error;
  EXPECT_EQ(daemon_->copyLocalClusterInputFiles(j, nullptr, error), -2);
  std::string text = error.c_str();
  EXPECT_NE(text.find("3867-890 The vduserproxy child process of the Schedd on"), std::string::npos) << text;
  EXPECT_NE(text.find("vduserproxy is unable to open input file " + work_ + "/secret, errno = 13"), std::string::npos)
      << text;
  EXPECT_EQ(j->stagingFlags(), STAGING_WRITE_BACK);
  EXPECT_EQ(storedFlags(j->queueKey()), STAGING_WRITE_BACK);
  EXPECT_EQ(daemon_->deleteClusterFiles(j), 0);
  EXPECT_EQ(TempDir::read(earlier), "the owner's earlier file");
}

// Nothing to do: no lists, no child; a deletion without flags deletes
// nothing.
TEST_F(ProxyProcessTest, AJobWithoutClusterFilesStartsNoChild) {
  LmJob* j = job({});
  string error;
  UserProxyProcess* p = new UserProxyProcess("-rw", j, error);
  p->get_ref("test");
  EXPECT_EQ(p->copyInputFiles(1), 0);
  EXPECT_EQ(p->copyOutputFiles(), 0);
  EXPECT_EQ(p->deleteFiles(), 0);
  EXPECT_EQ(p->pid(), -1);
  EXPECT_EQ(p->rel_ref("test"), 0);
  LmJob* k = job({{file("a", "a"), work_ + "/b"}});
  EXPECT_EQ(daemon_->deleteClusterFiles(k), 0);
  EXPECT_TRUE(exists(work_ + "/a"));
}

TEST_F(ProxyProcessTest, AJobOwnedByRootIsRefusedByTheProxy) {
  LmJob* j = job({{file("a", "a"), work_ + "/b"}}, {}, true);
  string error;
  UserProxyProcess* p = new UserProxyProcess("-rw", j, error);
  p->get_ref("test");
  EXPECT_EQ(p->copyInputFiles(1), -2);
  std::string text = error.c_str();
  EXPECT_NE(text.find("3867-887 The vduserproxy child process cannot continue on"), std::string::npos) << text;
  EXPECT_NE(text.find("3867-871"), std::string::npos) << text;
  EXPECT_FALSE(p->filesMayHaveMoved());
  releaseLast(p);
  EXPECT_FALSE(exists(work_ + "/b"));
}

// A proxy that traces every record and file of a long list fills far more
// than a pipe holds on its standard error: the reaper drains it meanwhile.
class NoisyProxyTest : public ProxyProcessTest {
 protected:
  std::string moreConfig() override { return "USERPROXY_DEBUG = D_FULLDEBUG D_MUSTER D_STREAM\n"; }
};

TEST_F(NoisyProxyTest, ACopyOf2000PairsCompletesWhileItsLogIsDrained) {
  std::string dir = stage();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < 2000; ++i) {
    std::string name = "f" + std::to_string(i);
    pairs.push_back({file(name, name), dir + "/" + name});
  }
  LmJob* j = job(pairs);
  string error;
  UserProxyProcess* p = new UserProxyProcess("-rw", j, error);
  p->get_ref("test");
  EXPECT_EQ(p->copyInputFiles(1), 0) << error.c_str();
  EXPECT_EQ(TempDir::read(dir + "/f1999"), "f1999");
  releaseLast(p);
}

class MissingProgramTest : public ProxyProcessTest {
 protected:
  std::string extraConfig() override { return "BIN = " + files_.file("nothing") + "\n"; }
};

TEST_F(MissingProgramTest, AMissingProgramIsRefusedWithItsErrno) {
  LmJob* j = job({{file("a", "a"), work_ + "/b"}});
  string error;
  UserProxyProcess* p = new UserProxyProcess("-rw", j, error);
  p->get_ref("test");
  EXPECT_EQ(p->copyInputFiles(1), -2);
  std::string text = error.c_str();
  EXPECT_NE(text.find("3867-884 The Schedd on"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot spawn the process to call " + files_.file("nothing") + "/vduserproxy, errno = 2"),
            std::string::npos)
      << text;
  EXPECT_EQ(p->rel_ref("test"), 0);
}

// The stand-in child answers what the real proxy never does.
class StandInTest : public ProxyProcessTest {
 protected:
  std::string programToRun() override { return VD_PROXY_STANDIN; }
  void SetUp() override {
    ProxyProcessTest::SetUp();
    if (IsSkipped()) return;
    std::string standin = files_.file("bin") + "/proxy_standin";
    ASSERT_EQ(rename(standin.c_str(), (files_.file("bin") + "/vduserproxy").c_str()), 0);
  }
  void TearDown() override {
    for (const char* v : {"VD_STANDIN_ANSWER", "VD_STANDIN_READY", "VD_STANDIN_ACK", "VD_STANDIN_REPARSE"}) unsetenv(v);
    ProxyProcessTest::TearDown();
  }
};

struct AckRow {
  int ack;
  const char* operation;
  int result;
  const char* text;  // the error text, "" for none
};

TEST_F(StandInTest, EachAcknowledgementGivesItsResult) {
  const AckRow rows[] = {
      {1, "copy", 0, ""},
      {5, "copy", 0, ""},
      {-1, "copy", -1, ""},
      {-7, "copy", -2, "3867-889 The Schedd on  cannot read the acknowledgement from the vduserproxy child process.\n"},
      {0, "copy", -2, "3867-890 The vduserproxy child process of the Schedd on  could not copy all files.\nstand-in's reason\n"},
      {0, "delete", -2,
       "3867-894 The vduserproxy child process of the Schedd on  could not delete all files.\nstand-in's reason\n"},
      {0, "other", -2, "stand-in's reason\n"},
  };
  LmJob* j = job({});
  for (const AckRow& r : rows) {
    SCOPED_TRACE(std::to_string(r.ack) + " " + r.operation);
    setenv("VD_STANDIN_ACK", std::to_string(r.ack).c_str(), 1);
    string error;
    UserProxyProcess* p = new UserProxyProcess("-rw", j, error);
    p->get_ref("test");
    ASSERT_EQ(p->spawnChild(), 0) << error.c_str();
    ASSERT_EQ(p->giveChildIdentity(), 0) << error.c_str();
    Vector<string> none(0, 5);
    p->toChild()->encode();
    ASSERT_TRUE(none.route(*p->toChild()) && p->toChild()->endofrecord(1));
    EXPECT_EQ(p->receiveAck(r.operation), r.result);
    EXPECT_EQ(std::string(error.c_str()), r.text);
    p->childTermination();
    releaseLast(p);
  }
}

struct ReadyRow {
  const char* what;
  const char* answer;
  const char* ready;
  const char* text;
};

TEST_F(StandInTest, AChildThatIsNotReadySaysWhyOrIsBroken) {
  const ReadyRow rows[] = {
      {"an end before the flag", "early", "1",
       "3867-886 The Schedd on  cannot read the ready flag from the vduserproxy child process.\n"},
      {"the flag 0", "", "0",
       "3867-887 The vduserproxy child process cannot continue on .\nthe stand-in will not act for this user\n"},
      {"a flag of 7", "", "7", "3867-886 The Schedd on  cannot read the ready flag from the vduserproxy child process.\n"},
  };
  LmJob* j = job({});
  for (const ReadyRow& r : rows) {
    SCOPED_TRACE(r.what);
    setenv("VD_STANDIN_ANSWER", r.answer, 1);
    setenv("VD_STANDIN_READY", r.ready, 1);
    string error;
    UserProxyProcess* p = new UserProxyProcess("-d", j, error);
    p->get_ref("test");
    ASSERT_EQ(p->spawnChild(), 0) << error.c_str();
    EXPECT_EQ(p->giveChildIdentity(), -2);
    EXPECT_EQ(std::string(error.c_str()), r.text);
    p->childTermination();
    releaseLast(p);
  }
}

// The re-parse's job flag: 2 brings the parser's text from the child's
// standard error, 3 (more steps than the received job) and any flag the
// re-parse does not know fail with 3867-878; none of them reads a job.
TEST_F(StandInTest, AReparseThatFailsGivesTheParsersTextOr878) {
  const struct {
    const char* flag;
    const char* text;
  } rows[] = {
      {"2", "stand-in's parse error\n"},
      {"3", "3867-878 The Schedd on  encountered an error during remote job submission parsing.\n"},
      {"7", "3867-878 The Schedd on  encountered an error during remote job submission parsing.\n"},
  };
  LmJob* j = job({});
  std::string jcf = file("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.flag);
    setenv("VD_STANDIN_REPARSE", r.flag, 1);
    string error;
    UserProxyProcess* p = new UserProxyProcess(("-p " + work_ + " 1 node1 1").c_str(), j, error);
    p->get_ref("test");
    ASSERT_EQ(p->spawnChild(), 0) << error.c_str();
    std::string path = jcf;
    EXPECT_EQ(p->mergeJobObjects(path.data(), 0), -3);
    EXPECT_EQ(std::string(error.c_str()), r.text);
    releaseLast(p);
  }
}

}  // namespace
