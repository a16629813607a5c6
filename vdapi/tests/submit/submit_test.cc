// Where a submission goes (this machine's schedd, else the ones the local
// master names) and vd_submit_xtnd from the command file to the answer.
#include "vdapi/submit/submit.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "vdapi/client/return_sender.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/types.h"
#include "vdapi/parse/job_file.h"
#include "vdapi/submit/job_arrival.h"
#include "vdapi/submit/schedd_choice.h"
#include "tests/support/test_users.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/tests/submit/submit_test_support.h"

namespace {

using vd_test::Misbehaviour;
using vd_test::ScriptedPeer;
using vd_test::ScriptedRequest;
using vd_test::ScriptedSchedd;
using vd_test::TempDir;

// Address of node1 in the test configuration. The scripted peers listen here, so code that looks
// up node1 reaches them.
const char kThisHost[] = "127.0.0.11";  // node1

// Each test writes its own administration file through reconfigure(), because the choice of
// schedd, the default class and the target cluster all come from the configuration.
class SubmitEntryTest : public vd_test::SubmitTest {
 protected:
  // Reads the configuration again with `admin` and `extra`.
  void reconfigure(const std::string& admin, const std::string& extra) {
    // The text replaces what SetUp read, so the two-second timeouts have to be given again; they
    // keep the tests with a silent or stopped master short.
    ASSERT_EQ(config(configFor(admin, "STREAM_TIMEOUT = 2\nCONNECT_TIMEOUT = 2\n" + extra).c_str(), 0), 0);
  }
  // A master on this host answering GetScheddList with `schedds`.
  void serveMaster(ScriptedPeer& master, std::vector<std::string> schedds) {
    // The list is captured by value: the handler runs on the peer's thread after serveMaster() has
    // returned and its parameter is gone.
    master.on(vd::kCmdGetScheddList, [schedds](ScriptedRequest& r) {
      Element* list = Element::allocate_array(kTypeStringVector);
      for (const std::string& s : schedds) static_cast<StringVectorElement*>(list)->append(string(s.c_str()));
      r.stream.encode();
      r.stream.route(list);
      r.stream.endofrecord(1);
      // The handler allocated the list, so it frees it, and only after endofrecord() has finished
      // the record made from it.
      vd::freeElement(list);
    });
  }
  // Returns the hosts found and puts the error text in `why`, or "" if there was no error. The
  // text is copied out before the error, which the caller owns, is deleted.
  std::vector<std::string> candidates(std::string* why) {
    std::vector<std::string> hosts;
    VdError* err = nullptr;
    vd::scheddCandidates(&hosts, &err);
    *why = err ? err->text() : "";
    delete err;
    return hosts;
  }
};

// Only node1 is marked schedd_host and no master is started, so the one candidate has to come from
// the configuration alone.
TEST_F(SubmitEntryTest, ThisMachinesScheddComesFirst) {
  reconfigure("node1: type = machine\n    schedd_host = true\nnode2: type = machine\n", "");
  std::string why;
  EXPECT_EQ(candidates(&why), std::vector<std::string>{"node1"}) << why;
}

TEST_F(SubmitEntryTest, OtherwiseTheMasterNamesThem) {
  ScriptedPeer master(kThisHost);
  serveMaster(master, {"node2", "node1"});
  // The master starts before reconfigure(), since its port goes into the configuration text.
  ASSERT_EQ(master.start(), "");
  reconfigure("node1: type = machine\nnode2: type = machine\n",
              "MASTER_STREAM_PORT = " + std::to_string(master.port()) + "\n");
  std::string why;
  // The master names node2 first while the administration file lists node1 first, so this also
  // checks that the master's order is kept.
  EXPECT_EQ(candidates(&why), (std::vector<std::string>{"node2", "node1"})) << why;
  EXPECT_TRUE(master.waitServed(vd::kCmdGetScheddList, 1));
  EXPECT_TRUE(master.waitServed(vd::kCmdGetScheddList, 1));
  // Exactly one request: both hosts come from a single answer.
  EXPECT_EQ(master.served(vd::kCmdGetScheddList), 1);
}

// One master goes through three failures, each with its own message: an empty list, no answer at
// all, and no listener. Stopping it has to come last, as the first two need a connection.
TEST_F(SubmitEntryTest, NoScheddFromTheMasterIsAnError) {
  ScriptedPeer master(kThisHost);
  serveMaster(master, {});
  ASSERT_EQ(master.start(), "");
  reconfigure("node1: type = machine\n", "MASTER_STREAM_PORT = " + std::to_string(master.port()) + "\n");
  std::string why;
  EXPECT_TRUE(candidates(&why).empty());
  EXPECT_NE(why.find("knows no schedd"), std::string::npos) << why;

  master.misbehave(Misbehaviour::kSilentAfterHeader);
  EXPECT_TRUE(candidates(&why).empty());
  EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
  master.stop();
  EXPECT_TRUE(candidates(&why).empty());
  EXPECT_NE(why.find("Cannot connect to the master"), std::string::npos) << why;
}

TEST_F(SubmitEntryTest, BadCallsAreRefusedAndLeaveNothing) {
  TempDir dir;
  // Both pointers start as non-null markers that the test does not dereference, so the null checks
  // after the call prove that a refused call clears its outputs.
  JobManagement* jm = reinterpret_cast<JobManagement*>(1);
  Job* job = reinterpret_cast<Job*>(1);
  VdError* err = nullptr;
  EXPECT_EQ(vd_submit_xtnd(dir.file("missing.cmd").c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1),
            vd::kSubmitBadInput);
  EXPECT_EQ(jm, nullptr);
  EXPECT_EQ(job, nullptr);
  ASSERT_NE(err, nullptr);
  delete err;
  // Without this reset the next check for an error could pass on the pointer just deleted.
  err = nullptr;
  std::string file = dir.write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  // The file exists this time, so the refusal is due to the monitor program argument, and the
  // message has to name it.
  EXPECT_EQ(vd_submit_xtnd(file.c_str(), &jm, &job, "monitor", nullptr, 10, nullptr, &err, 1), vd::kSubmitBadInput);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("monitor"), std::string::npos);
  delete err;
}

// The default class: the first word of default_class in the user's own
// stanza, else in the "default" user stanza, else none.
TEST_F(SubmitEntryTest, TheDefaultClassComesFromTheUserStanzas) {
  const std::string machines = "node1: type = machine\nnode2: type = machine\n";
  struct Row {
    const char* name;
    std::string admin;
    const char* alice;
    const char* bob;
  };
  // Bob has no stanza in any row, so his column shows the fallback alone: "small big" gives him
  // "small", and with only alice's stanza present he gets "". In the last row alice's stanza
  // exists but lacks the key, so she too falls back to "small".
  const Row rows[] = {
      {"no user stanza", "", "", ""},
      {"a default stanza", "default: type = user\n    default_class = small big\n", "small", "small"},
      {"a stanza of alice's own", "alice: type = user\n    default_class = big\n", "big", ""},
      {"both", "default: type = user\n    default_class = small\nalice: type = user\n    default_class = big\n",
       "big", "small"},
      {"alice's stanza without the key", "default: type = user\n    default_class = small\nalice: type = user\n",
       "small", "small"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    reconfigure(machines + r.admin, "");
    EXPECT_STREQ(vd::userDefaultClass(string("alice")).c_str(), r.alice);
    EXPECT_STREQ(vd::userDefaultClass(string("bob")).c_str(), r.bob);
  }
}

// What a file leaves out is filled in on every step; what it gives stays.
TEST_F(SubmitEntryTest, DefaultsFillOnlyWhatTheFileLeftOut) {
  reconfigure("node1: type = machine\ndefault: type = user\n    default_class = small\nsmall: type = class\n", "");
  Job job;
  job.submitHost() = "node1";
  JobStep* given = new JobStep();
  given->stepVars().jobClass() = "big";
  given->stepVars().shell() = "/bin/ksh";
  given->stepVars().notifyUser() = "ops@example.org";
  job.stepList().addStep(given);
  // The second step is left blank, so a single call to setJobDefaults() meets both a full step and
  // an empty one.
  job.stepList().addStep(new JobStep());
  vd::setJobDefaults(job, "/home/alice/jobs/nightly.cmd", string("alice"), string("/bin/bash"));
  // The job's name is the last component of the command file's path.
  EXPECT_STREQ(job.name().c_str(), "nightly.cmd");
  EXPECT_STREQ(given->stepVars().jobClass().c_str(), "big");
  EXPECT_STREQ(given->stepVars().shell().c_str(), "/bin/ksh");
  EXPECT_STREQ(given->stepVars().notifyUser().c_str(), "ops@example.org");
  UiLink<JobStep>* c = nullptr;
  // firstStep() sets the cursor on the step that was given values; nextStep() then returns the
  // blank one.
  job.firstStep(c);
  JobStep* left = job.nextStep(c);
  EXPECT_STREQ(left->stepVars().jobClass().c_str(), "small");
  EXPECT_STREQ(left->stepVars().shell().c_str(), "/bin/bash");
  // Built from the user argument and the submit host set above: "alice" and "node1".
  EXPECT_STREQ(left->stepVars().notifyUser().c_str(), "alice@node1");
  // A job that names itself keeps its name.
  vd::setJobDefaults(job, "other.cmd", string("alice"), string("/bin/bash"));
  EXPECT_STREQ(job.name().c_str(), "nightly.cmd");
}

TEST_F(SubmitEntryTest, UmaskTextNamesTheMaskedBits) {
  // Nine letters, three each for owner, group and others, and the terminating null.
  char text[10];
  vd::umaskText(022, text);
  // 022 masks write for group and for others, so a W stands at the fifth and eighth places and
  // dashes elsewhere.
  EXPECT_STREQ(text, "----W--W-");
  vd::umaskText(0777, text);
  EXPECT_STREQ(text, "RWXRWXRWX");
  vd::umaskText(0, text);
  EXPECT_STREQ(text, "---------");
}

// The whole call, from the command file to the job's number. It needs the
// job command file reader; until that reads the file, the test says so.
TEST_F(SubmitEntryTest, SubmitsACommandFileToThisMachinesSchedd) {
  TempDir dir;
  std::string file = dir.write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  Job* parsed = nullptr;
  VdError* parseErr = nullptr;
  int parsedRc = vd::parseJobFile(file.c_str(), &parsed, &parseErr);
  // Copied because the error is deleted before the assertion below prints the reason.
  std::string parseWhy = parseErr ? parseErr->text() : "";
  delete parseErr;
  vd::freeElement(parsed);
  ASSERT_EQ(parsedRc, 0) << parseWhy;

  ScriptedPeer peer(kThisHost);
  // Must be declared after `peer`: locals are destroyed in reverse order, and this destructor
  // calls stop() on the peer, which therefore still has to exist.
  ScriptedSchedd schedd(peer);
  schedd.host = "node1";
  schedd.number = 12;
  ASSERT_EQ(peer.start(), "");
  reconfigure("node1: type = machine\n    schedd_host = true\n",
              "SCHEDD_STREAM_PORT = " + std::to_string(peer.port()) + "\n");
  // With this variable set the job could go to another cluster, and the call would then wait for
  // an outcome that nobody here sends.
  unsetenv("VD_CLUSTER_LIST");
  JobManagement* jm = nullptr;
  Job* job = nullptr;
  VdError* err = nullptr;
  int rc = vd_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
  // Frees the JobManagement when the test ends. The job is not freed separately, since it is the
  // same object that jm->job() returns.
  std::unique_ptr<JobManagement> owned(jm);
  EXPECT_EQ(rc, vd::kSubmitted) << (err ? err->text() : "");
  delete err;
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job, jm->job());
  EXPECT_EQ(job->number(), 12);
  EXPECT_STREQ(job->scheddHost().c_str(), "node1");
  ASSERT_TRUE(schedd.received().job);
  EXPECT_EQ(schedd.received().jcf, TempDir::read(file));
}

// The same as an ordinary user, in a child that became vdtest1 with its
// own umask and directory: the job is that user's, and so is the
// connection that carried it.
TEST_F(SubmitEntryTest, SubmissionByAnOrdinaryUserCarriesThatUser) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  const vd_test::TestUser& user = vd_test::testUser(0);
  TempDir dir;
  std::string file = dir.write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  Job* parsed = nullptr;
  VdError* parseErr = nullptr;
  int parsedRc = vd::parseJobFile(file.c_str(), &parsed, &parseErr);
  delete parseErr;
  vd::freeElement(parsed);
  ASSERT_EQ(parsedRc, 0);

  ScriptedPeer peer(kThisHost);
  ScriptedSchedd schedd(peer);
  schedd.host = "node1";
  ASSERT_EQ(peer.start(), "");
  reconfigure("node1: type = machine\n    schedd_host = true\n",
              "SCHEDD_STREAM_PORT = " + std::to_string(peer.port()) + "\n");
  unsetenv("VD_CLUSTER_LIST");
  // A child is needed because the user, umask and working directory belong to the whole process.
  // It inherits the configuration read above, while the peer's threads go on serving in the
  // parent.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group changes first: once setuid() has given up root, setgid() to another group would
    // fail. Exit code 2 marks a failed set-up.
    if (setgid(user.gid) != 0 || setuid(user.uid) != 0 || chdir(dir.path().c_str()) != 0) _exit(2);
    umask(027);
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    VdError* err = nullptr;
    // The relative name resolves only because of the chdir() above, which is also what the check
    // of submitDir() relies on.
    int rc = vd_submit_xtnd("job.cmd", &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1);
    if (err) err->explain(1, 1);
    // A failure is shifted into a positive exit code, so an rc of -1 exits with 11. _exit() runs
    // no destructors, so the child's copies of the directory and the peer are not torn down.
    _exit(rc == 0 ? 0 : 10 - rc);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The scripted schedd fills these fields before it sends its final answer, and the child exits
  // with 0 only after a successful submission, so they can be read now.
  ScriptedSchedd::Received& got = schedd.received();
  ASSERT_TRUE(got.job);
  // This uid was proved by the connection; the one in the credential below travelled inside the
  // job. Both have to be the user's.
  EXPECT_EQ(got.peerUid, user.uid);
  ASSERT_TRUE(got.job->credential());
  EXPECT_STREQ(got.job->credential()->userName().c_str(), user.name.c_str());
  EXPECT_EQ(got.job->credential()->uid(), user.uid);
  EXPECT_STREQ(got.job->submitDir().c_str(), dir.path().c_str());
  UiLink<JobStep>* cursor = nullptr;
  JobStep* step = got.job->firstStep(cursor);
  ASSERT_NE(step, nullptr);
  // From umask 027: nothing masked for the owner, write for the group, all three for others.
  EXPECT_STREQ(step->umask().c_str(), "----W-RWX");
  EXPECT_EQ(got.jcf, TempDir::read(file));
}

// A job for another cluster: the submission waits for that cluster's
// answers at the port its cluster record names, printing information and
// ending with the confirmation or the refusal.
TEST_F(SubmitEntryTest, AJobForAnotherClusterWaitsForItsOutcome) {
  // `kind`, `status` and `text` make up the last message sent to the submitter; `rc` is what
  // vd_submit_xtnd must then return.
  struct Case {
    int kind;
    int status;
    const char* text;
    int rc;
  };
  const Case kCases[] = {
      {vd::kReturnConfirmed, 0, "Job node1.12 has been submitted to cluster \"c2\"\n", vd::kSubmitted},
      {vd::kReturnError, -1, "3867-844 The schedd on node2 is drained.\n", vd::kSubmitRefused},
  };
  TempDir dir;
  std::string file = dir.write("job.cmd", "# @ executable = /bin/true\n# @ queue\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ScriptedPeer peer(kThisHost);
    ScriptedSchedd schedd(peer);
    schedd.host = "node1";
    schedd.number = 12;
    ASSERT_EQ(peer.start(), "");
    reconfigure("node1: type = machine\n    schedd_host = true\nnode2: type = machine\n"
                "c1: type = cluster\n  local = true\n  outbound_hosts = node1\n  inbound_hosts = node1\n"
                "c2: type = cluster\n  outbound_hosts = node2\n  inbound_hosts = node2\n",
                "REMOTE_CMD_TIMEOUT = 20\nSCHEDD_STREAM_PORT = " + std::to_string(peer.port()) + "\n");
    setenv("VD_CLUSTER_LIST", "c2 ", 1);
    JobManagement* jm = nullptr;
    Job* job = nullptr;
    VdError* err = nullptr;
    int rc = 99;
    // Runs on its own thread because the call returns only after the outcome that this thread
    // sends below. It writes rc, jm, job and err by reference, so they are read only after join().
    std::thread submit([&] { rc = vd_submit_xtnd(file.c_str(), &jm, &job, nullptr, nullptr, 10, nullptr, &err, 1); });
    ASSERT_TRUE(peer.waitServed(vd::kCmdJobArrived, 1));
    // The job as the schedd decoded it, still owned by `schedd`. Its cluster record carries the
    // port and nonce for the answers.
    Job* arrived = schedd.received().job.get();
    ASSERT_NE(arrived, nullptr);
    ASSERT_NE(arrived->clusterInfo(), nullptr);
    EXPECT_GT(arrived->clusterInfo()->cmdPort(), 0);
    EXPECT_EQ(arrived->clusterInfo()->cmdNonce().length(), 32);
    // The submitting cluster's outbound queue daemon answers, as it would.
    EXPECT_EQ(vd::sendSubmitReturnData(arrived, 1, vd::kReturnInfo, 137, 0, "Job node1.12 assigned.\n"), 1);
    // The information message before this one must not end the wait; this one does.
    EXPECT_EQ(vd::sendSubmitReturnData(arrived, 1, c.kind, 34, c.status, c.text), 1);
    submit.join();
    std::unique_ptr<JobManagement> owned(jm);
    EXPECT_EQ(rc, c.rc) << (err ? err->text() : "");
    if (c.rc == vd::kSubmitRefused) {
      ASSERT_NE(err, nullptr);
      // The refusal's text reaches the caller unchanged, as the error's text.
      EXPECT_STREQ(err->text(), c.text);
    }
    delete err;
    // The environment outlives the test, so a value left here would redirect later submissions in
    // this process.
    unsetenv("VD_CLUSTER_LIST");
  }
}

}  // namespace
