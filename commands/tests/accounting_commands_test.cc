// The command lines of vdacctmrg, vdsummary, vdclusterauth and vdacctval
// as real processes on machine 1 of a test cluster whose daemons do not
// run: one table per program of arguments against output and status,
// each row run without and with the built catalogue (the bytes agree).
// The help texts are golden files; vdsummary reads a small history
// written here with the library's own writer.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/ssl_security.h"
#include "vdapi/history/history_file.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;

struct Row {
  std::vector<std::string> args;
  std::string out;
  int status;
  int user = -1;  // a test user's index; -1 root
  std::vector<std::string> env = {};
};

std::string versionLine(const std::string& name) {
  std::string padded = name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  return padded + " " + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

std::string nonAscii(const std::string& program) {
  return program +
         ": 3861-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n";
}

std::string golden(const std::string& name) {
  return vd_test::TempDir::read(std::string(GOLDEN_DIR) + "/accounting/" + name);
}

const std::string kMrgUsage =
    "vdacctmrg: Usage: vdacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";
const std::string kSummaryUsage =
    "vdsummary: Usage: vdsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] "
    "[-c <class>] [-u <user>] [<filelist>]\n"
    "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n";
const std::string kAuthUsage = "Usage: vdclusterauth { -? | -H | -v | -k }\n";

class AccountingCommandsTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
  }

  static vd_test::ClusterOptions options() {
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(3);
    o.config_extra = "VANDL_ADMIN = root\nCONNECT_TIMEOUT = 2\nSTREAM_TIMEOUT = 5\n";
    return o;
  }

  CommandResult runOnce(const std::string& program, const Row& row, bool catalogue) {
    CommandSpec s;
    if (row.user >= 0) s = vd_test::asTestUser(row.user, row.args);
    s.args = row.args;
    s.env = row.env;
    s.catalogue = catalogue;
    return vd_test::runCommand(cluster_, 1, std::string(VD_TEST_BIN_DIR) + "/" + program, s);
  }

  void runTable(const std::string& program, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      std::string line = program;
      for (const std::string& a : row.args) line += " '" + a + "'";
      SCOPED_TRACE(line + (row.user >= 0 ? " (test user)" : ""));
      CommandResult plain = runOnce(program, row, false);
      CommandResult withCatalogue = runOnce(program, row, true);
      EXPECT_EQ(plain.out, row.out);
      EXPECT_EQ(plain.err, "");
      EXPECT_EQ(plain.status, row.status);
      EXPECT_EQ(withCatalogue.out, plain.out);
      EXPECT_EQ(withCatalogue.err, plain.err);
      EXPECT_EQ(withCatalogue.status, plain.status);
    }
  }

  // The library's line for a host whose queue daemon does not answer.
  std::string unreachable(int i) {
    return "Cannot reach the daemon on " + cluster_.name(i) + ": cannot connect to " + cluster_.name(i) +
           " port 9605: Connection refused.\n";
  }

  vd_test::TestCluster cluster_{options()};
  vd_test::TempDir dir_;
};

TEST_F(AccountingCommandsTest, VdacctmrgCommandLines) {
  std::string merged = dir_.path();
  chmod(merged.c_str(), 0777);
  auto noDaemon = [&](int i) {
    return unreachable(i) + "vdacctmrg: 3861-021 Cannot connect to Vandl_schedd on host " + cluster_.name(i) + ".\n";
  };
  const std::vector<Row> rows = {
      {{"-?"}, kMrgUsage, 0},
      {{"-R", "-h", "node1", "-?"}, kMrgUsage, 0},
      {{"-x", "-?x"}, kMrgUsage, 0},
      {{"-H"}, golden("vdacctmrg.help"), 0},
      {{"-v"}, versionLine("vdacctmrg"), 0},
      {{"-R", "-v", "-x"}, versionLine("vdacctmrg"), 0},
      {{"-x"}, kMrgUsage, 1},
      {{"-h"}, kMrgUsage, 1},
      {{"-d", merged, "left"}, kMrgUsage, 1},
      // An empty word ends the host list: a word after it is left over.
      {{"-d", merged, "-h", "node1", "", "node2"}, kMrgUsage, 1},
      {{"-v", "caf\xc3\xa9"}, nonAscii("vdacctmrg"), 1},
      // No GLOBAL_HISTORY and no -d: nothing is asked.
      {{"-h", "node1"},
       "vdacctmrg: 3861-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
       "directory.\n",
       1},
      {{"-d", merged, "-h", "node1"},
       "vdacctmrg: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n", 1, 0},
      // Three names as separate words are asked in that order, each to
      // its row, and a host that cannot be reached fails the run.
      {{"-d", merged, "-h", "node3", "node1", "node2"}, noDaemon(3) + noDaemon(1) + noDaemon(2), 1},
      {{"-d", merged, "-h", "node2", "", "-R"}, noDaemon(2), 1},
  };
  runTable("vdacctmrg", rows);
}

Job* historyJob(int number, const char* user, const char* jobClass, int queued, int cpu) {
  Job* j = new Job();
  j->setNumber(number);
  j->setScheddHost("node1.vandrel.test");
  j->setName(string::format("job%d", number));
  j->setQueueTime(queued);
  j->setCompletionDate(queued + 400);
  Credential* cred = new Credential();
  cred->setIdentity(user, 5001, "staff", 500);
  j->setCredential(cred);
  JobStep* s = new JobStep();
  s->setId(string::format("node1.vandrel.test.%d.0", number));
  s->stepVars().jobClass() = jobClass;
  s->setDispatchTime(queued + 100);
  s->setStartTime(queued + 100);
  s->setCompletionDate(queued + 400);
  s->stepRusage().usage().ru_utime.tv_sec = cpu;
  j->stepList().addStep(s);
  return j;
}

TEST_F(AccountingCommandsTest, VdsummaryCommandLines) {
  // Queued at the first second of 2026, the last second of 2026 and the
  // first second of 2027 (UTC, the runs' zone).
  std::string file = dir_.file("history");
  {
    vd::HistorySettings settings;
    settings.accounting = 1;
    JobHistoryFile h(string(file.c_str()), settings);
    const struct {
      const char* user;
      const char* cls;
      int queued;
      int cpu;
    } kJobs[] = {{"vdtest1", "short", 1767225600, 10}, {"vdtest2", "long", 1798761599, 20},
                 {"vdtest1", "long", 1798761600, 30}};
    int n = 1;
    for (const auto& k : kJobs) {
      Job* j = historyJob(n++, k.user, k.cls, k.queued, k.cpu);
      h.append(j);
      delete j;
    }
  }
  chmod(file.c_str(), 0644);
  std::string notes = dir_.write("notes", "just some words\n");
  const std::string usage = kSummaryUsage;
  const std::string badDate =
      "vdsummary: 3861-125 Unable to convert \"date = 20260230000000\" to a valid date/time format.\n" + usage;
  const std::string missing = "vdsummary: 3861-312 Missing date for -s or -e flag\n" + usage;
  const std::string reversed = "vdsummary: 3861-313 The date range specified is not valid.\n" + usage;
  const std::string badReport =
      "vdsummary: 3861-311 bogus is not a valid option for the -r flag.\nValid options are: all, resource, "
      "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n";
  const std::string badSection =
      "vdsummary: 3861-318 bogus is not a valid option for the -d flag.\nValid options are: all, user, group, "
      "class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n";
  const std::vector<Row> rows = {
      {{"-?"}, usage, 0},
      {{"-l", "-?"}, usage, 0},
      {{"-H"}, golden("vdsummary.help"), 0},
      {{"-v"}, versionLine("vdsummary"), 0},
      {{"-l", "-v"}, versionLine("vdsummary"), 0},
      {{"-z"}, usage, 1},
      {{"-u"}, usage, 1},
      {{"-v", "caf\xc3\xa9"}, nonAscii("vdsummary"), 1},
      {{"-r", "bogus", file}, badReport, 1},
      {{"-d", "bogus", file}, badSection, 1},
      // The words: throughput and numeric in two -r (29): no resource
      // table; numeric alone is the resource table in seconds.
      {{"-r", "throughput", "-r", "numeric", "-d", "user", file}, golden("summary_throughput_numeric.out"), 0},
      {{"-r", "numeric", "-d", "class", file}, golden("summary_numeric.out"), 0},
      {{"-r", "ALL", "-d", "All", file}, golden("summary_all_all.out"), 0},
      // The dates: a year's range reaches 23:59:59 of its last day.
      {{"-s", "01/01/2026", "to", "12/31/2026", "-d", "user", file}, golden("summary_year.out"), 0},
      {{"-s", "01/01/26", "to", "12/31/26", "-d", "user", file}, golden("summary_year.out"), 0},
      {{"-s", "all", "to", "12/31/2026", "-d", "user", file}, golden("summary_year.out"), 0},
      {{"-s", "12/31/2026", "to", "all", "-d", "user", file}, golden("summary_late.out"), 0},
      {{"-s", "12/31/2026", "-d", "user", file}, golden("summary_late.out"), 0},
      {{"-s", "12/31/2026", "to", "01/01/2026", file}, reversed, 1},
      {{"-e", "01/02/2027", "to", "01/01/2027", file}, reversed, 1},
      {{"-s", "01/01/2026", "to"}, missing, 1},
      {{"-s", "01/01/2026", "to", "", file}, missing, 1},
      {{"-s", "02/30/2026", file}, badDate, 1},
      {{"-e", "2026-01-01", file}, usage, 1},
      // A file that is no history file, and a second file that cannot be
      // read after a good one: status 1, no tables.
      {{file, notes},
       "vdsummary: History file " + notes +
           " is not a job history file: a record at offset 0 claims more than 268435456 bytes.\n",
       1},
      {{file, dir_.file("none")},
       "vdsummary: Cannot open history file " + dir_.file("none") + ": No such file or directory.\n", 1},
  };
  runTable("vdsummary", rows);
}

TEST_F(AccountingCommandsTest, VdclusterauthCommandLines) {
  std::string keys = cluster_.dir() + "/ssl";
  const std::vector<Row> rows = {
      {{}, kAuthUsage, 1},
      {{"-k", "-k"}, kAuthUsage, 1},
      {{"-k", "extra"}, kAuthUsage, 1},
      {{"-x"}, kAuthUsage, 1},
      {{"-k", "-v"}, versionLine("vdclusterauth"), 0},
      {{"-k", "-?"}, kAuthUsage, 0},
      {{"-H"}, golden("vdclusterauth.help"), 0},
      {{"-v", "caf\xc3\xa9"}, nonAscii("vdclusterauth"), 1},
  };
  runTable("vdclusterauth", rows);
  struct stat st;
  EXPECT_NE(stat(keys.c_str(), &st), 0) << "no row may make keys";
}

TEST_F(AccountingCommandsTest, VdacctvalCommandLines) {
  const std::vector<Row> rows = {
      {{"u", "g", "acct2", "acct1", "acct2"}, "", 0},
      {{"u", "g", "Acct1", "acct1"}, "", 255},
      {{"u", "g", "acct1"}, "", 255},
      {{}, "", 255},
      // An account that begins with "-v" is compared like any other.
      {{"u", "g", "-vx", "acct1", "-vx"}, "", 0},
      {{"u", "g", "-vx", "acct1"}, "", 255},
      {{"-v"}, versionLine("vdacctval"), 0},
      {{"-verbose"}, versionLine("vdacctval"), 0},
  };
  runTable("vdacctval", rows);
}

// vdclusterauth -k makes the key set beside the configuration once; a user
// who cannot write there gets nothing, and the keys of two clusters that
// authorized each other complete a handshake.
TEST_F(AccountingCommandsTest, VdclusterauthMakesAWorkingKeySetOnce) {
  const std::string keys = cluster_.dir() + "/ssl";
  const std::string program = std::string(VD_TEST_BIN_DIR) + "/vdclusterauth";
  CommandResult user = vd_test::runCommand(cluster_, 1, program, vd_test::asTestUser(0, {"-k"}));
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.out, "vd_cluster_auth: " + keys + ": Permission denied\n");
  EXPECT_EQ(user.err, "");
  EXPECT_FALSE(std::filesystem::exists(keys)) << "a partial key set";

  CommandSpec root;
  root.args = {"-k"};
  CommandResult made = vd_test::runCommand(cluster_, 1, program, root);
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  EXPECT_EQ(made.out + made.err, "");
  struct stat st;
  ASSERT_EQ(stat((keys + "/key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* name : {"cert.pem", "public.pem", "authorized_keys"}) {
    EXPECT_TRUE(std::filesystem::exists(keys + "/" + name)) << name;
  }
  const std::string key = vd_test::TempDir::read(keys + "/key.pem"), cert = vd_test::TempDir::read(keys + "/cert.pem");
  CommandResult again = vd_test::runCommand(cluster_, 1, program, root);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "vd_cluster_auth: " + keys +
                           "/key.pem: already exists; the other clusters trust the keys in use, remove them first "
                           "to make new ones\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(vd_test::TempDir::read(keys + "/key.pem"), key);
  EXPECT_EQ(vd_test::TempDir::read(keys + "/cert.pem"), cert);

  // A second cluster's keys, beside its own configuration.
  const std::string east = dir_.path() + "/east";
  std::filesystem::create_directories(east);
  std::filesystem::copy_file(cluster_.configFile(), east + "/Vandl_config");
  root.env = {"VANDL_CONFIG=" + east + "/Vandl_config"};
  EXPECT_EQ(vd_test::runCommand(cluster_, 1, program, root).status, 0);
  std::filesystem::copy_file(east + "/ssl/public.pem", keys + "/authorized_keys/east.pem");
  std::filesystem::copy_file(keys + "/public.pem", east + "/ssl/authorized_keys/west.pem");
  SslSecurity west, eastKeys;
  ASSERT_EQ(west.initializeSsl(keys.c_str(), ""), 0);
  ASSERT_EQ(eastKeys.initializeSsl((east + "/ssl").c_str(), ""), 0);
  // Each side presents its certificate and accepts only the other's
  // authorized key.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SSL* server = SSL_new(west.context());
  SSL* client = SSL_new(eastKeys.context());
  SSL_set_fd(server, fds[0]);
  SSL_set_fd(client, fds[1]);
  int accepted = 0;
  std::thread side([&] {
    accepted = SSL_accept(server);
    if (accepted != 1) shutdown(fds[0], SHUT_RDWR);
  });
  int connected = SSL_connect(client);
  if (connected != 1) shutdown(fds[1], SHUT_RDWR);
  side.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(connected, 1);
  SSL_free(server);
  SSL_free(client);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
