// The submitting side of GetJobid and JobArrived against a scripted queue
// daemon: the job, its executables and its command file arrive; every
// refusal and every silence reaches the caller as its own result, within
// the stream's time-out.
#include "vdapi/submit/job_arrival.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "vdapi/log/vd_error.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/submit/submit.h"
#include "vdapi/tests/submit/submit_test_support.h"
#include "vdapi/tests/transfer/file_fixtures.h"

namespace {

using vd_test::Misbehaviour;
using vd_test::ScriptedPeer;
using vd_test::ScriptedSchedd;
using vd_test::TempDir;

// A job as the parser leaves it, prepared for submission, with its files
// open.
struct TestJob {
  TestJob(const TempDir& dir, int steps = 2) {
    script = dir.write("step.sh", "#!/bin/sh\necho hello\n", 0755);
    jcfPath = dir.write("job.cmd", "# @ executable = step.sh\n# @ queue\n# @ queue\n");
    job.reset(new Job());
    job->setName("job.cmd");
    job->executables().insert(string("/bin/true"));
    job->executables().insert(string(script.c_str()));
    for (int i = 0; i < steps; ++i) job->stepList().addStep(new JobStep());
    VdError* err = nullptr;
    EXPECT_EQ(vd::prepareJob(*job, 1, &err), 0) << (err ? err->text() : "");
    delete err;
    for (int i = 0; i < job->executableCount(); ++i) {
      owned.emplace_back(FileDesc::open(job->executables()[i].c_str(), O_RDONLY));
      files.executables.push_back(owned.back().get());
    }
    owned.emplace_back(FileDesc::open(jcfPath.c_str(), O_RDONLY));
    files.commandFile = owned.back().get();
    files.commandFilePath = jcfPath.c_str();
  }
  std::string script, jcfPath;
  std::unique_ptr<Job> job;
  std::vector<std::unique_ptr<FileDesc>> owned;
  vd::SubmitFiles files;
};

class JobArrivalTest : public vd_test::SubmitTest {
 protected:
  int submit(ScriptedPeer& peer, TestJob& t, std::string* why = nullptr) {
    VdError* err = nullptr;
    int rc = vd::submitToSchedd("node2", peer.port(), *t.job, t.files, &err);
    if (why) *why = err ? err->text() : "";
    if (rc == vd::kSubmitted) EXPECT_EQ(err, nullptr);
    else EXPECT_NE(err, nullptr);
    delete err;
    return rc;
  }
  // A peer that answers is given time enough on a loaded machine; only
  // the silence tests below wait out a short time-out.
  std::string extraConfig() override { return "STREAM_TIMEOUT = 30\nCONNECT_TIMEOUT = 10\n"; }
  TempDir dir_;
};

// The queue daemon falls silent: the stream's time-out ends each wait.
class SilentScheddTest : public JobArrivalTest {
 protected:
  std::string extraConfig() override { return SubmitTest::extraConfig(); }
};

TEST_F(JobArrivalTest, JobExecutablesAndCommandFileArrive) {
  ScriptedPeer peer(vd_test::kScheddAddress);
  ScriptedSchedd schedd(peer);
  ASSERT_EQ(peer.start(), "");
  TestJob t(dir_);
  ASSERT_EQ(submit(peer, t), vd::kSubmitted);

  EXPECT_EQ(t.job->number(), 7);
  EXPECT_STREQ(t.job->scheddHost().c_str(), "node2");
  EXPECT_STREQ(t.job->id().c_str(), "node2.7");
  ScriptedSchedd::Received& got = schedd.received();
  ASSERT_TRUE(got.job);
  EXPECT_EQ(got.job->number(), 7);
  EXPECT_STREQ(got.job->scheddHost().c_str(), "node2");
  ASSERT_TRUE(got.job->credential());
  EXPECT_EQ(got.job->credential()->uid(), getuid());
  EXPECT_STREQ(got.job->submitHost().c_str(), "node1");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_STREQ(got.job->submitDir().c_str(), cwd);
  UiLink<JobStep>* cursor = nullptr;
  JobStep* first = got.job->firstStep(cursor);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->id().c_str(), "node2.7.0");
  JobStep* second = got.job->nextStep(cursor);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second->id().c_str(), "node2.7.1");
  EXPECT_EQ(first->umask().length(), 9);

  ASSERT_EQ(got.executables.size(), 2u);
  EXPECT_EQ(got.executables[0], TempDir::read("/bin/true"));
  EXPECT_EQ(got.executables[1], "#!/bin/sh\necho hello\n");
  EXPECT_EQ(got.jcfFlag, 1);
  EXPECT_EQ(got.jcf, TempDir::read(t.jcfPath));
  // A handler counts once it has returned, which may be after our answer.
  EXPECT_TRUE(peer.waitServed(vd::kCmdJobArrived, 1));
  EXPECT_TRUE(peer.waitServed(vd::kCmdGetJobid, 1));
  EXPECT_EQ(peer.served(vd::kCmdGetJobid), 1);
  EXPECT_TRUE(peer.waitServed(vd::kCmdJobArrived, 1));
  EXPECT_EQ(peer.served(vd::kCmdJobArrived), 1);
  // Both on one connection, which the submitting side ends.
  EXPECT_TRUE(peer.waitFor([&] { return peer.endOfConnections() == 1; }));
  EXPECT_EQ(peer.connections(), 1);
}

// The queue daemon's refusals, each reported as a refusal with a reason.
struct Refusal {
  const char* name;
  int firstAck, finalAck;
  const char* copyError;
  const char* reasonHas;
  bool filesSent;
};

class RefusalTest : public JobArrivalTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, IsReportedAsRefused) {
  const Refusal& c = GetParam();
  ScriptedPeer peer(vd_test::kScheddAddress);
  ScriptedSchedd schedd(peer);
  schedd.firstAck = c.firstAck;
  schedd.finalAck = c.finalAck;
  schedd.copyError = c.copyError;
  ASSERT_EQ(peer.start(), "");
  TestJob t(dir_);
  std::string why;
  EXPECT_EQ(submit(peer, t, &why), vd::kSubmitRefused);
  EXPECT_NE(why.find(c.reasonHas), std::string::npos) << why;
  EXPECT_EQ(schedd.received().executables.size(), c.filesSent ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Schedd, RefusalTest,
    ::testing::Values(Refusal{"TheJob", 0, 1, "", "refused job node2.7", false},
                      Refusal{"TheFiles", 1, 0, "", "could not receive the files", true},
                      Refusal{"InputFileCopy", 1, 1, "cannot copy /gpfs/in.dat", "cannot copy /gpfs/in.dat", true}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// A queue daemon that gives no number says why: drained, its disk full,
// its job queue not writable; the job is not sent.
TEST_F(JobArrivalTest, AScheddWithoutANumberSaysWhyAndGetsNoJob) {
  struct Case {
    const char* host;
    int number;
    const char* says;
  };
  const Case kCases[] = {
      {"Drained", vd::kJobidDrained, "is drained"},
      {"node2", vd::kJobidDiskFull, "disk of the schedd on"},
      {"node2", vd::kJobidNotRecorded, "cannot write its job queue"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.says);
    ScriptedPeer peer(vd_test::kScheddAddress);
    ScriptedSchedd schedd(peer);
    schedd.host = c.host;
    schedd.number = c.number;
    ASSERT_EQ(peer.start(), "");
    TestJob t(dir_);
    std::string why;
    EXPECT_EQ(submit(peer, t, &why), vd::kSubmitNoSchedd);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(peer.headers(vd::kCmdJobArrived), 0);
    peer.stop();
  }
}

// A queue daemon that does not answer before the job was numbered: no
// number, so the next one may be tried.
TEST_F(SilentScheddTest, SilentOrVanishingScheddGivesNoNumber) {
  for (Misbehaviour m : {Misbehaviour::kNeverAnswer, Misbehaviour::kCloseAtOnce, Misbehaviour::kSilentAfterHeader,
                         Misbehaviour::kCloseAfterHeader}) {
    ScriptedPeer peer(vd_test::kScheddAddress);
    ScriptedSchedd schedd(peer);
    peer.misbehave(m);
    ASSERT_EQ(peer.start(), "");
    TestJob t(dir_);
    EXPECT_EQ(submit(peer, t), vd::kSubmitNoSchedd) << static_cast<int>(m);
    EXPECT_EQ(peer.headers(vd::kCmdJobArrived), 0);
    peer.stop();
  }
}

// An answer lost within the stream's time-out. Before the last file went
// out the queue daemon cannot have queued the job (it drops one whose files
// do not come): not queued. Once it has the whole job (all the files, or
// an API job's record) the outcome is not known, and the error says so.
TEST_F(SilentScheddTest, ALostAnswerIsANotQueuedJobOnlyBeforeTheQueueDaemonHadItAll) {
  const struct {
    const char* name;
    bool api, silentAfterJob, silentAfterFiles;
    int result;
    const char* says;
  } kCases[] = {
      {"no answer to the job", false, true, false, vd::kSubmitRefused,
       "did not acknowledge job node2.7; the job is not queued"},
      {"no answer to an API job", true, true, false, vd::kSubmitUnknown,
       "did not acknowledge job node2.7, so whether the job is queued is not known: vdq node2.7 lists it"},
      {"no answer to the files", false, false, true, vd::kSubmitUnknown,
       "did not confirm the files of job node2.7, so whether the job is queued is not known: vdq node2.7 lists it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(vd_test::kScheddAddress);
    ScriptedSchedd schedd(peer);
    schedd.silentAfterJob = c.silentAfterJob;
    schedd.silentAfterFiles = c.silentAfterFiles;
    ASSERT_EQ(peer.start(), "");
    TestJob t(dir_);
    if (c.api) {
      t.job->setApi(1, 12345);
      t.files = vd::SubmitFiles();
    }
    std::string why;
    EXPECT_EQ(submit(peer, t, &why), c.result);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_TRUE(schedd.received().job);
    EXPECT_EQ(schedd.received().executables.size(), c.silentAfterFiles ? 2u : 0u);
  }
}

TEST_F(JobArrivalTest, UnreadableExecutableFailsTheTransferNotTheConnection) {
  // The second executable cannot be read: its body says so, the queue
  // daemon refuses, and the submitting side reports the file.
  ScriptedPeer peer(vd_test::kScheddAddress);
  ScriptedSchedd schedd(peer);
  ASSERT_EQ(peer.start(), "");
  TestJob t(dir_);
  t.owned[1].reset(FileDesc::open(dir_.path().c_str(), O_RDONLY));
  t.files.executables[1] = t.owned[1].get();
  std::string why;
  EXPECT_EQ(submit(peer, t, &why), vd::kSubmitRefused);
  EXPECT_NE(why.find("Cannot send the executable"), std::string::npos) << why;
  ASSERT_TRUE(peer.waitServed(vd::kCmdJobArrived, 1));
  ASSERT_EQ(schedd.received().counts.size(), 2u);
  EXPECT_EQ(schedd.received().counts[1], -1);
}

TEST_F(JobArrivalTest, ScheddClosingDuringTheFilesFailsTheSubmissionNotTheProgram) {
  // Writes into the closed connection fail; the submitting program lives
  // on (SIGPIPE is not raised on it) and hears why.
  ScriptedPeer peer(vd_test::kScheddAddress);
  ScriptedSchedd schedd(peer);
  schedd.closeAfterAck = true;
  ASSERT_EQ(peer.start(), "");
  std::string big = dir_.file("big.exe");
  vd_test::appendPattern(big, 8LL << 20, 5);
  TestJob t(dir_);
  t.owned[1].reset(FileDesc::open(big.c_str(), O_RDONLY));
  t.files.executables[1] = t.owned[1].get();
  std::string why;
  EXPECT_EQ(submit(peer, t, &why), vd::kSubmitRefused);
  EXPECT_NE(why.find("Cannot send the executable"), std::string::npos) << why;
}

}  // namespace
