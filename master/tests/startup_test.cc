// The master's start: the start-up result its waiting parent reports, the
// daemons' argument vectors, a second start, the command line and the
// configuration refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "master/tests/master_cluster.h"
#include "tests/support/fixture_required.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/temp_dir.h"

using mst_test::MasterMachine;
using mst_test::RunResult;
using mst_test::waitUntil;

namespace {

// An empty part is found at position 0, so the result is true for it. The tables below rely on
// this when a row gives "" for a stream it does not check.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The arguments after the pid of a stand-in's start line.
std::string argsOf(const std::string& line) {
  // Cuts at the first space only, so the arguments keep their own spaces: "412 -f -c /x" gives "-f
  // -c /x". A line without a space has no arguments and gives an empty string.
  size_t sp = line.find(' ');
  return sp == std::string::npos ? std::string() : line.substr(sp + 1);
}

}  // namespace

TEST(MasterStart, StartsEachDaemonOnceWithItsArgumentVector) {
  MasterMachine m("127.29.1.11");
  // With a core directory configured, each daemon is expected to get a -C option as well as its
  // -c.
  m.set("CORE_DIR", m.dir() + "/core");
  m.configure();
  RunResult r = m.start();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "CentralManager = node1\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "Vandl_master")) << r.out;
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  ASSERT_TRUE(m.waitStarts("startd", 1));
  ASSERT_TRUE(m.waitStarts("negotiator", 1));
  const std::string comm = m.dir();
  const std::string core = m.dir() + "/core";
  EXPECT_EQ(argsOf(m.starts("schedd")[0]), "-f -c " + comm + " -C " + core);
  EXPECT_EQ(argsOf(m.starts("negotiator")[0]), "-f -c " + comm + " -C " + core);
  // The whole string is compared, so the order counts: startd gets -C before -c, while the other
  // two daemons get -c first.
  EXPECT_EQ(argsOf(m.starts("startd")[0]), "-f -C " + core + " -c " + comm);
  EXPECT_TRUE(m.starts("kbdd").empty());
  EXPECT_TRUE(m.masterRunning());
  // Each once: nothing restarts a daemon that stays up.
  EXPECT_EQ(m.starts("schedd").size(), 1u);
}

// The pid of the last "<daemon> started, pid = N" line of the log, -1.
pid_t startedPid(const std::string& log, const std::string& daemon) {
  // The search runs from the end of the log, so after a restart the newest pid is found. atoi()
  // stops at the first character that is no digit, so the rest of the log behind the number does
  // no harm.
  const std::string line = daemon + " started, pid = ";
  size_t at = log.rfind(line);
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + line.size());
}

std::string commandLine(pid_t pid) {
  // The kernel separates the arguments in cmdline with NUL bytes and ends the last one with a NUL
  // too. "Vandl_schedd\0-f\0" therefore becomes "Vandl_schedd -f " and loses its last blank below.
  std::string raw = vd_test::TempDir::read("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  // The text is empty for a process that has ended but is not yet reaped, and back() on an empty
  // string is undefined, hence the test before it.
  if (!raw.empty() && raw.back() == ' ') raw.pop_back();
  return raw;
}

TEST(MasterStart, TheRealDaemonsRunOnceEachWithTheirArgumentVectors) {
  VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
  MasterMachine m("127.29.12.11");
  // The real programs run here, so the test does not count starts through starts() but takes pids
  // from the master's log and arguments from /proc.
  m.set("NEGOTIATOR", mst_test::binPath("Vandl_negotiator"));
  m.set("SCHEDD", mst_test::binPath("Vandl_schedd"));
  m.set("STARTD", mst_test::binPath("Vandl_startd"));
  m.set("STARTER", mst_test::binPath("Vandl_starter"));
  m.configure();
  // The machine daemon's run directories are every job owner's.
  chmod((m.dir() + "/execute").c_str(), 01777);
  RunResult r = m.start();
  ASSERT_EQ(r.status, 0) << r.err;
  struct Daemon {
    const char* name;
    const char* log;
    const char* ready;
    std::string args;
  };
  const std::string comm = m.dir();
  const Daemon kDaemons[] = {
      {"Vandl_negotiator", "NegotiatorLog", "VANDL_NEGOTIATOR STARTING UP", "-f -c " + comm},
      {"Vandl_schedd", "ScheddLog", "VANDL_SCHEDD STARTING UP", "-f -c " + comm},
      {"Vandl_startd", "StartdLog", "serving on port", "-f -c " + comm},
  };
  for (const Daemon& d : kDaemons) {
    SCOPED_TRACE(d.name);
    // A line in the daemon's own log shows that its program is already running. Only then does
    // /proc show the daemon's arguments and not those of the process that was forked to run it.
    EXPECT_TRUE(waitUntil([&] { return contains(vd_test::TempDir::read(m.dir() + "/log/" + d.log), d.ready); }, 30000))
        << vd_test::TempDir::read(m.dir() + "/log/" + d.log) << m.log();
    pid_t pid = startedPid(m.log(), d.name);
    ASSERT_GT(pid, 0) << m.log();
    // The first word is the bare program name, although the configuration gives a path.
    EXPECT_EQ(commandLine(pid), std::string(d.name) + " " + d.args);
  }
  // Up and serving, none was started twice.
  std::string log = m.log();
  for (const Daemon& d : kDaemons) {
    const std::string line = std::string(d.name) + " started, pid = ";
    // The first and the last match are at the same place only if the line occurs once. That it
    // occurs at all was settled by the pid check in the loop above; without it two failed searches
    // would compare equal.
    EXPECT_EQ(log.find(line), log.rfind(line)) << d.name << " started more than once:\n" << log;
    EXPECT_TRUE(mst_test::processAlive(startedPid(log, d.name))) << d.name;
  }
}

TEST(MasterStart, DrainedStartAndOwnCoreDirectoryReachTheMachineDaemon) {
  MasterMachine m("127.29.2.11");
  m.configure();
  RunResult r = m.start({"-d", "-C", m.dir() + "/mine"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(m.waitStarts("startd", 1));
  // CORE_DIR is not set in this test, so the directory comes from the master's own -C. The -d goes
  // to startd alone: the line expected of schedd below has none.
  EXPECT_EQ(argsOf(m.starts("startd")[0]), "-f -d -C " + m.dir() + "/mine -c " + m.dir());
  ASSERT_TRUE(m.waitStarts("schedd", 1));
  EXPECT_EQ(argsOf(m.starts("schedd")[0]), "-f -c " + m.dir() + " -C " + m.dir() + "/mine");
}

TEST(MasterStart, SecondStartListsTheRunningMasterAndFails) {
  MasterMachine m("127.29.3.11");
  m.configure();
  ASSERT_EQ(m.start().status, 0);
  // The first master is still running, so this start meets its port in use and must give up with
  // status 1.
  RunResult r = m.start();
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Vandrel is already running on this machine.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "The following daemons must be killed before startup can continue:\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "\tVandl_master\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "\tPort 9616 is held by Vandl_master (process " + std::to_string(m.masterPid()) + ").\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Vandrel not started.\n")) << r.err;
  // The CentralManager line belongs to a start that succeeds, so a refused one must not have
  // printed it.
  EXPECT_FALSE(contains(r.out, "CentralManager")) << r.out;
}

// A port taken by a program that is not ours: the catalogued lines, then
// which port and which process.
TEST(MasterStart, APortHeldByAnotherProgramIsNamedWithItsProcess) {
  MasterMachine m("127.29.13.11");
  m.configure();
  // Close-on-exec keeps the socket out of the programs that start() runs, so this test process
  // stays its one holder and is the process the message has to name.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(9605);
  // The socket is bound to this machine's own loopback address, so the same port on the addresses
  // of the other tests stays free.
  inet_pton(AF_INET, m.address().c_str(), &sa.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);
  ASSERT_EQ(listen(fd, 1), 0);
  std::string self;
  // The kernel keeps at most 15 characters of a program's name here, so the expected name is read
  // from the same place and not taken from the path. getline() drops the newline at its end.
  std::getline(std::ifstream("/proc/self/comm"), self);
  RunResult r = m.start();
  close(fd);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "Vandrel is already running on this machine.\n")) << r.err;
  // Both lines must be there before their order means anything, since a failed search gives npos,
  // the largest value: a missing holder line would pass the order check.
  size_t name = r.err.find("\tVandl_schedd\n");
  size_t holder = r.err.find("\tPort 9605 is held by " + self + " (process " + std::to_string(getpid()) + ").\n");
  EXPECT_NE(name, std::string::npos) << r.err;
  EXPECT_NE(holder, std::string::npos) << r.err;
  EXPECT_LT(name, holder) << r.err;
  EXPECT_TRUE(contains(r.err, "Vandrel not started.\n")) << r.err;
}

TEST(MasterStart, ThreeMachinesOnOneHostStartSideBySide) {
  std::vector<std::pair<std::string, std::string>> all = {
      {"127.29.4.11", "node1"}, {"127.29.4.12", "node2"}, {"127.29.4.13", "node3"}};
  std::vector<std::unique_ptr<MasterMachine>> ms;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::pair<std::string, std::string>> peers;
    for (int j = 0; j < 3; ++j) {
      // Each machine is told of the two others but not of itself: for node2 the peers are node1
      // and node3.
      if (j != i) peers.push_back(all[j]);
    }
    ms.push_back(std::make_unique<MasterMachine>(all[i].first, all[i].second, peers));
    ms.back()->set("CENTRAL_MANAGER_LIST", "node1");
    ms.back()->set("MACHINE_LIST", "node1 node2 node3");
    ms.back()->configure();
  }
  for (auto& m : ms) {
    RunResult r = m->start();
    EXPECT_EQ(r.status, 0) << m->name() << ": " << r.err;
  }
  // Checked in a second loop, after all three have started, so that a later start which disturbed
  // an earlier master would show.
  for (auto& m : ms) EXPECT_TRUE(m->masterRunning()) << m->name();
  // Only the central manager's machine runs it.
  EXPECT_TRUE(ms[0]->waitStarts("negotiator", 1));
  // Waiting for startd on node2 first gives the empty check below its meaning: by then that
  // machine's master has begun to start daemons.
  EXPECT_TRUE(ms[1]->waitStarts("startd", 1));
  EXPECT_TRUE(ms[1]->starts("negotiator").empty());
}

TEST(MasterStart, ANonRootStartPrintsTheRootMessageAndFails) {
  MasterMachine m("127.29.5.11");
  m.configure();
  // The refusal must not depend on whether the master would stay in the foreground, so both forms
  // are tried.
  for (bool foreground : {false, true}) {
    std::vector<std::string> argv = {m.copyForAnyUser(mst_test::binPath("Vandl_master"))};
    if (foreground) argv.push_back("-f");
    RunResult r = mst_test::runProgram(argv, m.env(), 30000, 65534, 65534);
    EXPECT_EQ(r.status, 1) << foreground;
    EXPECT_TRUE(contains(r.err, "The Vandl_master binary must be owned by root and have its set-user-id bit set.\n"))
        << r.err;
  }
  EXPECT_FALSE(m.masterRunning());
}

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  const char* out;   // on standard output, "" for nothing to check
  const char* err;   // on standard error
};

TEST(MasterStart, CommandLines) {
  const CommandLineCase kCases[] = {
      {{"-v"}, 0, "Vandl_master", ""},
      {{"-v", "-V"}, 0, "Vandl_master", ""},
      {{"-x"}, 1, "", "Usage: Vandl_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n"},
      {{"-q", "-q", "-q", "-q", "-q", "-q"}, 1, "", "Usage: Vandl_master"},
      {{"notanoption"}, 1, "", "Usage: Vandl_master"},
      {{"-C"}, 1, "", "Usage: Vandl_master"},
      {{"-V"}, 1, "***********************************************\n",
       "BIN not specified in config file; version option cannot complete.\n"},
  };
  // The listing runs each daemon's program with -v.
  {
    // This machine has BIN set. The -V row of the table needs a machine without it, so the two
    // cases cannot share one.
    MasterMachine v("127.29.6.12");
    v.set("BIN", v.dir() + "/bin");
    v.configure();
    // The accounting tools of BIN print their version lines too.
    const char* const kTools[] = {"vdacctmrg", "vdacctval", "vdsummary"};
    for (const char* tool : kTools) {
      std::string to = v.dir() + "/bin/" + tool;
      // symlink() creates no directories and fails on a name that exists, so v's bin directory
      // must be there already and hold none of these tools.
      ASSERT_EQ(symlink((std::string(VD_TEST_BIN_DIR) + "/" + tool).c_str(), to.c_str()), 0) << to;
    }
    RunResult r = v.start({"-V"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "negotiator 1.0\nschedd 1.0\nstartd 1.0\nstarter 1.0\n")) << r.out;
    for (const char* tool : kTools) {
      // The name is padded to 16 columns and one more blank follows: "vdacctmrg" has 9 letters and
      // gets 7 blanks plus 1. The subtraction is unsigned, so a tool name longer than 16 letters
      // would ask for a huge string. The newline in the check below ties the name to the start of
      // a line.
      std::string padded = std::string(tool) + std::string(16 - strlen(tool), ' ') + " ";
      EXPECT_TRUE(contains(r.out, "\n" + padded)) << tool << ": " << r.out;
    }
    EXPECT_FALSE(v.masterRunning());
  }
  MasterMachine m("127.29.6.11");
  m.configure();
  for (const CommandLineCase& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    // One machine serves all rows because none of them may leave a master running, which the last
    // check of the loop confirms each time.
    RunResult r = m.start(c.args);
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << line << ": " << r.out;
    EXPECT_TRUE(contains(r.err, c.err)) << line << ": " << r.err;
    EXPECT_FALSE(m.masterRunning()) << line;
  }
}

TEST(MasterStart, QuietStartPrintsNothingAndALateForegroundStillForks) {
  MasterMachine m("127.29.7.11");
  m.configure();
  // A master in the foreground would keep start() waiting until it ended. Here start() returns 0
  // and the master is still running afterwards, so -f placed after -q did not keep it from
  // forking.
  RunResult r = m.start({"-q", "-f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(m.masterRunning());
}

struct RefusalCase {
  const char* key;    // the key changed ("" for none)
  const char* value;  // "" removes it
  const char* env;    // NAME=value set for the master, or ""
  const char* message;
};

TEST(MasterStart, ConfigurationRefusalsEndWithStatusOne) {
  const RefusalCase kCases[] = {
      {"MASTER", "", "", "MASTER not specified in config file.\n"},
      {"VANDL_ADMIN", "", "", "VANDL_ADMIN not specified in config file\n"},
      {"SCHEDULER_TYPE", "GANG", "", "3861-048 Version"},
      {"NQS_DIR", "/nqs", "", "The nqs_dir keyword can not be used in this version of Vandrel.\n"},
      {"SECURITY_MECHANISM", "DCE", "", "does not support DCE security.\n"},
      {"", "", "MALLOCTYPE=buckets",
       "Vandrel daemons cannot be run with environment variable MALLOCTYPE set. Vandrel has NOT been started.\n"},
      {"VORTISK_ENABLEMENT", "true", "", "3861-621 The value of the VORTISK_ENABLEMENT"},
      {"CENTRAL_MANAGER_LIST", "", "", "Cannot get name of Primary Central Manager. Cannot continue.\n"},
  };
  for (const RefusalCase& c : kCases) {
    // A new machine for each row keeps a changed or removed key from reaching the next row.
    MasterMachine m("127.29.8.11");
    if (*c.key) {
      if (*c.value) {
        m.set(c.key, c.value);
      } else {
        m.unset(c.key);
      }
    }
    m.configure();
    std::vector<std::string> argv = {mst_test::binPath("Vandl_master")};
    std::map<std::string, std::string> env = m.env();
    if (*c.env) {
      std::string e = c.env;
      // Splits at the first '=': "MALLOCTYPE=buckets" sets MALLOCTYPE to "buckets". The map is a
      // copy, so the setting lasts for this row only.
      env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    }
    RunResult r = mst_test::runProgram(argv, env);
    EXPECT_EQ(r.status, 1) << c.key << c.env << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.key << c.env << ": " << r.err;
    // The next row uses the same address, so a master of this row that was still ending could hold
    // the ports. The wait lets it finish first.
    EXPECT_TRUE(mst_test::waitUntil([&] { return !m.masterRunning(); })) << c.key;
  }
}

TEST(MasterStart, AKeyboardDaemonThatShouldRunButCannotStopsTheStart) {
  struct Case {
    const char* kbdd;
    const char* message;
  };
  // The two ways a program can be unusable: its key is absent, or its path cannot be executed. An
  // empty kbdd removes the key.
  const Case kCases[] = {
      {"", "Vandl_kbdd not specified in config file.\n"},
      {"/nonexistent/kbdd", "Vandl_kbdd=/nonexistent/kbdd: cannot execute. access rc = -1"},
  };
  for (const Case& c : kCases) {
    MasterMachine m("127.29.9.11");
    // This makes the keyboard daemon wanted on the machine; the plain configuration of the first
    // test starts none.
    m.set("KBDD_RUNS_HERE", "true");
    if (*c.kbdd) {
      m.set("KBDD", c.kbdd);
    } else {
      m.unset("KBDD");
    }
    m.configure();
    RunResult r = m.start();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(contains(r.err, "Vandrel will be terminated.\n")) << r.err;
    EXPECT_TRUE(mst_test::waitUntil([&] { return !m.masterRunning(); }));
  }
}

TEST(MasterStart, ACommunicationDirectoryWithoutTheStickyBitIsRefusedAndMailed) {
  MasterMachine m("127.29.10.11");
  std::string comm = m.dir() + "/comm";
  ASSERT_EQ(mkdir(comm.c_str(), 0777), 0);
  // mkdir() takes the umask off the mode it is given, so the mode is set again. The directory is
  // then open to everyone and lacks only the sticky bit.
  chmod(comm.c_str(), 0777);
  m.set("COMM", comm);
  m.configure();
  RunResult r = m.start();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "must be owned by root and have its sticky bit set")) << r.err;
  // An assertion and not an expectation, because the next line reads the first mail and must not
  // index an empty list.
  ASSERT_EQ(m.mails().size(), 1u);
  EXPECT_TRUE(contains(m.mails()[0], "Vandrel daemons cannot run on node1 with this communication directory access problem."))
      << m.mails()[0];
}

TEST(MasterStart, NoDaemonsOptionStartsNothing) {
  MasterMachine m("127.29.11.11");
  m.configure();
  RunResult r = m.start({"-n"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(m.masterRunning());
  // The log line shows that the master has already decided about its daemons. Without this wait
  // the empty list below could just mean that it was too early.
  EXPECT_TRUE(mst_test::waitUntil([&] { return m.log().find("NOT Starting") != std::string::npos; }));
  EXPECT_TRUE(m.starts("schedd").empty());
}
