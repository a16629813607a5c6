// vdctl against real masters: its command lines, starts here and through
// the remote shell, control requests and what reaches the daemons' ports,
// refusals of ordinary users, and the queue daemon's purge tool.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "master/tests/master_cluster.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/test_users.h"
#include "vdapi/client/control_command.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/element.h"
#include "vdapi/net/command_codes.h"

using mst_test::MasterMachine;
using mst_test::RunResult;
using mst_test::waitUntil;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs vdctl in the machine's environment as the given user; an ordinary user gets a copy of the
// program.
RunResult vdctl(const MasterMachine& m, const std::vector<std::string>& args, uid_t uid = 0, gid_t gid = 0) {
  std::vector<std::string> argv = {uid == 0 ? mst_test::binPath("vdctl") : m.copyForAnyUser(mst_test::binPath("vdctl"))};
  argv.insert(argv.end(), args.begin(), args.end());
  return mst_test::runProgram(argv, m.env(), 60000, uid, gid);
}

class VdctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
  }
  // Drops the configuration a test loaded into this process with config(), so that the next test
  // starts without it.
  void TearDown() override { vd::clearConfig(); }
};

}  // namespace

struct LineCase {
  std::vector<std::string> args;
  int status;
  const char* out;
};

TEST_F(VdctlTest, CommandLines) {
  MasterMachine m("127.30.1.11");
  m.configure();
  // -? works after the keyword because main scans the whole line for it before getopt runs,
  // whereas -q after stop is refused. A -h without its value and the unknown -x both end in the
  // short usage. An unknown class has a status of its own, 22.
  const LineCase kCases[] = {
      {{"stop", "-?"}, 0, "Where <keyword> is one of"},
      {{"-H"}, 0, "\t-g means \"send command to all machines in the cluster\"\n"},
      {{"-v"}, 0, "vdctl"},
      {{"-a", "stop"}, 1, "Where <keyword> is one of"},
      {{"-s", "stop"}, 1, "Where <keyword> is one of"},
      {{}, 1, "Where <keyword> is one of"},
      {{"-"}, 1, "Where <keyword> is one of"},
      {{"stop", "-q"}, 1, "Where <keyword> is one of"},
      {{"capture"}, 1, "3861-185 No event name specified for capture. Command was not sent.\n"},
      {{"purge"}, 1, "3861-181 No machinelist specified for purge. Command was not sent.\n"},
      {{"bogus"}, 1, "3861-182 The keyword bogus is not valid.\n"},
      {{"-h", "node1;reboot", "stop"}, 1, "3861-188 Error allocating machine object for node1;reboot.\n"},
      {{"-x", "stop"}, 1, "vdctl: Usage: vdctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"},
      {{"-h"}, 1, "vdctl: Usage: vdctl"},
      {{"drain", "startd", "nosuchclass"}, 22, "nosuchclass"},
  };
  for (const LineCase& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    RunResult r = vdctl(m, c.args);
    EXPECT_EQ(r.status, c.status) << line << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.out)) << line << ": " << r.out << r.err;
  }
  // None of these lines may have started a master as a side effect.
  EXPECT_FALSE(m.masterRunning());
}

TEST_F(VdctlTest, StartThenStop) {
  MasterMachine m("127.30.2.11");
  m.configure();
  RunResult r = vdctl(m, {"start"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "vdctl: Attempting to start Vandrel on host node1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "CentralManager = node1\n")) << r.out;
  ASSERT_TRUE(m.masterRunning());
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  // A second start fails and says so.
  r = vdctl(m, {"start"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Vandrel not started.")) << r.err;
  EXPECT_TRUE(contains(r.out, "3861-183 Error occurred sending start command to node1")) << r.out;
  // Read before the stop: afterwards the pid is needed to see that this very process has gone.
  pid_t master = m.masterPid();
  r = vdctl(m, {"stop"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "vdctl: Sent stop command to host node1\n")) << r.out;
  // vdctl returns once the request is sent, so the end of the master has to be waited for; the
  // quiet start below also needs it gone.
  EXPECT_TRUE(waitUntil([&] { return !mst_test::processAlive(master); }, 20000));
  EXPECT_TRUE(contains(m.log(), "Got SHUTDOWN command from \"root\" with uid = 0 on machine \"node1\""));
  // Quiet: nothing on success.
  r = vdctl(m, {"-q", "start"});
  // -q is handed on to the master too, which is why the CentralManager line must be missing along
  // with vdctl's own.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.out, "Attempting to start")) << r.out;
  EXPECT_FALSE(contains(r.out, "CentralManager")) << r.out;
  r = vdctl(m, {"-q", "-h", "node1", "stop"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.out, "Sent")) << r.out;
}

TEST_F(VdctlTest, AnOrdinaryUserIsRefusedBeforeAnythingIsSent) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  const vd_test::TestUser& u = vd_test::testUser(0);
  MasterMachine m("127.30.3.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  // verifyConfig gives -3 for this user and main exits before sendTransaction, so the master's log
  // must show no control request.
  RunResult r = vdctl(m, {"stop"}, u.uid, u.gid);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "3861-025 Only the Vandrel administrator is permitted to issue this command.")) << r.out;
  EXPECT_FALSE(contains(m.log(), "Received Control command"));
  EXPECT_TRUE(m.masterRunning());
  // A start by a user gets as far as the master, which wants root.
  m.stop();
  m.set("MASTER", m.copyForAnyUser(mst_test::binPath("Vandl_master")));
  m.configure();
  // main lets a start pass in spite of -3, so the refusal comes from running the master, whose
  // non-zero result becomes vdctl's 1.
  r = vdctl(m, {"start"}, u.uid, u.gid);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "must be owned by root")) << r.err;
}

// Sends a control request without vdctl's own check, from an ordinary user's process whose record
// claims to be root. The master has to refuse it on other grounds than the record's fields.
TEST_F(VdctlTest, ARecordNamingRootFromAnOrdinaryUserIsRefused) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  const vd_test::TestUser& u = vd_test::testUser(0);
  MasterMachine m("127.30.4.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  // The change of user cannot be undone, so a child makes it and the test process keeps its
  // rights. The child's exit code says what happened: 10 for a failed change of user, 11 for a
  // wrong answer, 12 for an exception, 0 for the refusal wanted.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first, since after setuid the process no longer has the right to change it.
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(10);
    setenv("VANDL_CONFIG", m.configPath().c_str(), 1);
    try {
      ControlCommand c("test");
      CtlParms p;
      p.setOp(CtlParms::SHUTDOWN);
      p.user() = "root";
      p.setCtlUid(0);
      int rc = c.sendTransaction(&p, ControlCommand::kMaster, "node1");
      // sendTransaction returns 0 when it fails, and a status of -3 marks a refused caller. _exit
      // keeps the child from running the test program's exit handlers.
      _exit(rc == 0 && c.status() == -3 ? 0 : 11);
    } catch (...) {
      // An exception that got out would leave the child running on as a second copy of the test
      // program.
      _exit(12);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(waitUntil([&] {
    return contains(m.log(), "Only the Vandrel administrator is permitted to issue control commands.");
  }));
  EXPECT_TRUE(m.masterRunning());
}

TEST_F(VdctlTest, KeywordsReachTheDaemonsPortsInOrder) {
  MasterMachine m("127.30.5.11");
  m.setAdmin("node1: type = machine\n    schedd_host = true\nclassA: type = class\nclassB: type = class\n");
  m.configure();
  // This test process plays the machine's queue and machine daemons at
  // their ports; the stand-in programs fill the master's slots.
  setenv("VANDL_CONFIG", m.configPath().c_str(), 1);
  ASSERT_EQ(config(m.configPath().c_str(), 0), 0);
  vd_test::ScriptedPeer startd(m.address()), schedd(m.address());
  std::vector<std::string> classes;
  // Keeps the class names carried by a class drain. The resume of allclasses has another code, so
  // it adds nothing to the list compared at the end.
  startd.on(vd::kCmdDrainClass, [&](vd_test::ScriptedRequest& r) {
    CtlParms* p = new CtlParms();
    p->get_ref(nullptr);
    Element* e = p;
    if (Element::route_decode(r.stream, e)) {
      for (int i = 0; i < p->classList().size(); ++i) classes.push_back(p->classList()[i].c_str());
    }
    p->rel_ref(nullptr);
  });
  // The master first: its start would see the ports taken.
  ASSERT_EQ(m.start().status, 0);
  ASSERT_TRUE(m.waitStarts("startd", 1));
  ASSERT_EQ(startd.start(9611), "");
  ASSERT_EQ(schedd.start(9605), "");
  struct Step {
    std::vector<std::string> words;
    int startdCode;  // 0: none expected
    int scheddCode;
  };
  // A plain drain reaches both ports with the same code; naming startd or schedd only chooses the
  // port. So kCmdDrainSchedd is also what the machine daemon's port must see for drain startd.
  const Step kSteps[] = {
      {{"drain"}, vd::kCmdDrainSchedd, vd::kCmdDrainSchedd},
      {{"drain", "startd"}, vd::kCmdDrainSchedd, 0},
      {{"drain", "schedd"}, 0, vd::kCmdDrainSchedd},
      {{"drain", "startd", "classA", "classB"}, vd::kCmdDrainClass, 0},
      {{"flush"}, vd::kCmdFlushSchedd, 0},
      {{"suspend"}, vd::kCmdSuspend, 0},
      {{"resume"}, vd::kCmdResumeSchedd, vd::kCmdResumeSchedd},
      {{"resume", "startd", "allclasses"}, vd::kCmdResumeClass, 0},
      {{"capture", "ev"}, vd::kCmdAcctEvent, 0},
  };
  // Requests expected so far at each port; the newest is at index count - 1. After the first three
  // steps the counts are 2 and 2, at the end 8 and 3.
  size_t sawStartd = 0, sawSchedd = 0;
  for (const Step& s : kSteps) {
    std::string line;
    for (const std::string& w : s.words) line += w + " ";
    RunResult r = vdctl(m, s.words);
    EXPECT_EQ(r.status, 0) << line << r.out;
    if (s.startdCode) {
      ++sawStartd;
      EXPECT_TRUE(startd.waitFor([&] { return startd.order().size() >= sawStartd; }, 20)) << line;
      // EXPECT_TRUE does not leave the test, so a request that never came must not be indexed.
      if (startd.order().size() >= sawStartd) {
        EXPECT_EQ(startd.order()[sawStartd - 1], s.startdCode) << line;
      }
    }
    if (s.scheddCode) {
      ++sawSchedd;
      EXPECT_TRUE(schedd.waitFor([&] { return schedd.order().size() >= sawSchedd; }, 20)) << line;
      if (schedd.order().size() >= sawSchedd) {
        EXPECT_EQ(schedd.order()[sawSchedd - 1], s.scheddCode) << line;
      }
    }
  }
  EXPECT_EQ(classes, (std::vector<std::string>{"classA", "classB"}));
  // Nothing more than asked arrived.
  EXPECT_EQ(startd.order().size(), sawStartd);
  EXPECT_EQ(schedd.order().size(), sawSchedd);
  RunResult r = vdctl(m, {"reconfig"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(waitUntil([&] { return contains(m.log(), "Got RECONFIG command from \"root\""); }));
  m.stop();
  startd.stop();
  schedd.stop();
  unsetenv("VANDL_CONFIG");
}

TEST_F(VdctlTest, RecycleGivesANewMasterAndNewDaemons) {
  MasterMachine m("127.30.6.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  pid_t old = m.masterPid();
  RunResult r = vdctl(m, {"recycle"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(m.waitStarts("schedd", 2, 20000));
  // The pid must be above 0 as well as new, since there may be no master to name between the old
  // one's end and the new one's start.
  EXPECT_TRUE(waitUntil([&] { return m.masterPid() > 0 && m.masterPid() != old; }, 20000));
  // The new master answers on its port.
  r = vdctl(m, {"flush"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(VdctlTest, StartOnEveryMachineGoesThroughTheRemoteShell) {
  // node1 is the local machine, yet with three hosts it too goes through the remote shell, since
  // main starts the master directly only for a single host.
  MasterMachine m("127.30.7.11", "node1", {{"127.30.7.12", "node2"}, {"127.30.7.13", "node3"}});
  std::string shell = m.dir() + "/bin/rsh";
  vd_test::TempDir::read("");
  FILE* f = fopen(shell.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "#!/bin/sh\necho \"$@\" >> %s/rsh.calls\n", m.dir().c_str());
  fclose(f);
  chmod(shell.c_str(), 0755);
  m.set("REMOTE_SHELL", shell);
  m.set("MACHINE_LIST", "node1 node2 node3");
  // The blank in the directory name shows whether the word stays whole: it must arrive inside
  // single quotes.
  m.set("CORE_DIR", m.dir() + "/core dir");
  m.configure();
  RunResult r = vdctl(m, {"-g", "start", "drained"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string calls = vd_test::TempDir::read(m.dir() + "/rsh.calls");
  const std::string master = "'" + mst_test::binPath("Vandl_master") + "'";
  for (const char* h : {"node1", "node2", "node3"}) {
    std::string want = std::string(h) + " -n " + master + " '-d' '-C' '" + m.dir() + "/core dir'";
    EXPECT_TRUE(contains(calls, want)) << want << "\n" << calls;
  }
  EXPECT_FALSE(m.masterRunning());
}

TEST_F(VdctlTest, PurgeScheddPassesTheToolsExitStatusThrough) {
  MasterMachine m("127.30.8.11");
  m.configure();
  // The tool is looked for in the directory of SCHEDD, where it is still absent, so vdctl itself
  // ends with 1.
  RunResult r = vdctl(m, {"purgeschedd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out + r.err, "vdpurgeschedd could not be run.")) << r.out << r.err;
  FILE* f = fopen((m.dir() + "/bin/vdpurgeschedd").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Exits with 3 only when called with -h node1 and with 9 otherwise, so the 3 below proves both
  // the arguments and the status passed through.
  fprintf(f, "#!/bin/sh\n[ \"$1\" = -h ] && [ \"$2\" = node1 ] && exit 3\nexit 9\n");
  fclose(f);
  chmod((m.dir() + "/bin/vdpurgeschedd").c_str(), 0755);
  r = vdctl(m, {"purgeschedd"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
}
