// vdsubmit as a real process on machine 1 of a test cluster, against the
// scripted queue daemon on that machine (its stanza says schedd_host).
// Every row runs once without and once with the built catalogue: the
// bytes agree.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <dirent.h>
#include <grp.h>
#include <pwd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/munge_daemon.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/types.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/tests/submit/submit_test_support.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;

const std::string kVdsubmit = std::string(VD_TEST_BIN_DIR) + "/vdsubmit";
constexpr int kScheddPort = 9605;

// The usage text is compared byte for byte and expected on standard error in every row that ends
// with it. The exit status tells the cases apart: 0 when the user asked for help with "-?", 1 when
// the arguments were wrong.
const char kUsage[] = "vdsubmit: Usage: vdsubmit [-H] [-?] [-v] [-q] [-X {cluster_list | any}] [<cmdfile> | -]\n";
// Closes standard error whenever the job is certain not to be queued. The library's own text may
// come before it, so the tests compare it as a suffix. It must be absent when the outcome is
// unknown (status 252).
const char kNotSubmitted[] = "vdsubmit: 3861-051 This job has not been submitted to Vandrel.\n";
// "node1.7" joins the two values the scripted daemon hands out: its host name, and the number 7
// that follows it on the stream. A job with several steps gets a different wording, spelled out
// where it is expected.
const char kSubmitted[] = "vdsubmit: The job \"node1.7\" has been submitted.\n";
const char kOneStep[] = "# @ executable = /bin/true\n# @ queue\n";

std::string versionLine() {
  return std::string("vdsubmit         ") + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

// Standard input job files named in a text become "@STDIN@".
std::string stdinNamesHidden(const std::string& text) {
  // Each run picks a new file name, so two correct runs would differ without this. Excluding the
  // quote keeps the match inside one quoted name: written to "/x/vdsubmit.Ab12Cd". becomes written
  // to "@STDIN@". with both quotes kept.
  return std::regex_replace(text, std::regex("/[^\"]*/vdsubmit\\.[A-Za-z0-9]{6}"), "@STDIN@");
}

vd_test::ClusterOptions clusterOptions(const std::string& adminExtra = "") {
  vd_test::ClusterOptions o = vd_test::ClusterOptions::of(2);
  // Only machine 1 gets this line. It makes vdsubmit there use the daemon on its own machine; a
  // test that clears machine_extra sends it to the master for a daemon instead.
  o.machine_extra[1] = "    schedd_host = true\n";
  // The administrative user must exist here: root.
  o.config_extra = "STREAM_TIMEOUT = 5\nCONNECT_TIMEOUT = 2\nVANDL_USERID = root\n";
  o.admin_extra = adminExtra;
  return o;
}

class VdsubmitTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the cluster
    // and the daemon would still be set up.
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
    ASSERT_EQ(cluster_.useAs(1), "");
    vd::installPeerAuthentication();
    peer_ = std::make_unique<vd_test::ScriptedPeer>(cluster_.address(1));
    schedd_ = std::make_unique<vd_test::ScriptedSchedd>(*peer_);
    schedd_->host = "node1";
    ASSERT_EQ(peer_->start(kScheddPort), "");
    // vdsubmit runs under the test user's uid with this directory as its working directory, so
    // others need read and search permission on it.
    chmod(work_.path().c_str(), 0755);
  }
  void TearDown() override {
    // schedd_ was built on a reference to *peer_, so it goes first. The configuration and the two
    // environment variables belong to the whole test process and would otherwise carry over into
    // the next test.
    schedd_.reset();
    peer_.reset();
    vd::clearConfig();
    unsetenv("VANDL_CONFIG");
    unsetenv("VANDL_HOSTNAME");
  }

  // A run as vdtest1 in the work directory, its stdin copies in tmp_.
  CommandSpec spec(std::vector<std::string> args, std::string input = "") {
    const vd_test::TestUser& u = vd_test::testUser(0);
    CommandSpec s;
    s.args = std::move(args);
    s.input = std::move(input);
    s.uid = u.uid;
    s.gid = u.gid;
    s.cwd = work_.path();
    // The command gets a temporary directory of its own, apart from the job files, so whatever
    // leftInTmp() finds there was put there by vdsubmit.
    s.env = {"TMPDIR=" + tmp_.path()};
    return s;
  }

  // Runs `s` without and with the catalogue; both runs must agree once
  // `normalise` took out what differs from run to run.
  CommandResult run(CommandSpec s, std::string (*normalise)(const std::string&) = nullptr) {
    // One call means two processes and, where they get that far, two submissions. Tests that count
    // requests must therefore expect two for each call. The argument is a copy, so switching the
    // flag does not reach the caller.
    s.catalogue = false;
    CommandResult plain = vd_test::runCommand(cluster_, 1, kVdsubmit, s);
    s.catalogue = true;
    CommandResult cat = vd_test::runCommand(cluster_, 1, kVdsubmit, s);
    // Both sides are masked before they are compared, and the returned result keeps the mask:
    // callers must write "@STDIN@" in the text they expect.
    plain.err = stdinNamesHidden(plain.err);
    cat.err = stdinNamesHidden(cat.err);
    if (normalise) {
      plain.out = normalise(plain.out);
      cat.out = normalise(cat.out);
    }
    EXPECT_EQ(plain.out, cat.out);
    EXPECT_EQ(plain.err, cat.err);
    EXPECT_EQ(plain.status, cat.status);
    // The run without the catalogue stands for both. The comparisons above are EXPECTs, so a
    // mismatch is recorded and the caller's checks still run.
    return plain;
  }

  void write(const std::string& name, const std::string& text) { work_.write(name, text, 0644); }

  // Files vdsubmit left in its TMPDIR.
  std::vector<std::string> leftInTmp() {
    std::vector<std::string> names;
    if (DIR* d = opendir(tmp_.path().c_str())) {
      while (dirent* e = readdir(d)) {
        // Skips "." and "..", and with them any other name that starts with a dot.
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      }
      closedir(d);
    }
    return names;
  }

  vd_test::TestCluster cluster_{clusterOptions()};
  vd_test::TempDir work_;
  vd_test::TempDir tmp_;
  std::unique_ptr<vd_test::ScriptedPeer> peer_;
  std::unique_ptr<vd_test::ScriptedSchedd> schedd_;
};

TEST_F(VdsubmitTest, OptionsThatEndBeforeAnySubmission) {
  std::string extended =
      std::string(kUsage) +
      "\n"
      "        Options:\n"
      "\n"
      "        -H  Provides extended help information.\n"
      "\n"
      "        -?  Provides a short usage message.\n"
      "\n"
      "        -v  Outputs the name of the command, release number, service level,\n"
      "        service level date, and operating system used to build the command.\n"
      "\n"
      "        -q  Specifies quiet mode: print no messages other than error messages.\n"
      "\n"
      "        -X  Specifies a blank-delimited list of cluster names or \n"
      "            the reserved word, any.\n"
      "            where:\n"
      "                - a single cluster name indicates that the job is \n"
      "                  to be submitted to that cluster.\n"
      "                - a list of multiple cluster names indicates that the\n"
      "                  job is be submitted to one of the clusters specified\n"
      "                  with the installation exit CLUSTER_METRIC\n"
      "                  choosing from the list.\n"
      "                - the reserved word, any, indicates that the job\n"
      "                  is to be submitted to any cluster defined by the\n"
      "                  installation exit CLUSTER_METRIC.\n"
      "\n"
      "        cmdfile\n"
      "\n"
      "        Is the name of the job command file containing Vandrel commands.\n"
      "\n"
      "        -   Specifies that Vandrel commands that would normally be in the\n"
      "\t    job command file are read from stdin. When entry is complete, press\n"
      "\t    Ctrl-D to end the input.\n"
      "\n"
      "        vdsubmit submits a job to Vandrel to be dispatched based upon job\n"
      "        requirements in the job command file.\n"
      "\n"
      "        You can submit both Vandrel jobs and NQS jobs. To submit NQS jobs,\n"
      "        the job command file must contain the shell script to be submitted to\n"
      "        the NQS node.\n"
      "\n";
  // Ten arguments are one too many for a submission and give the usage text with status 1. The
  // same ten with "-v" in the last place still print the version, so the version option must be
  // found before the count is judged.
  std::vector<std::string> ten = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
  std::vector<std::string> tenWithV = ten;
  tenWithV[9] = "-v";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // The rows fix which option wins. "-version" prints the version even though "-X c1" alone lacks
  // a command file and would fail. After "-X c1", "-?" ends with 0 and "-z" with 1, though both
  // print the same usage text.
  const Case cases[] = {
      {{}, "", kUsage, 1},
      {{"-v", "x"}, versionLine(), "", 0},
      {{"a", "b", "-v"}, versionLine(), "", 0},
      {{"-X", "c1", "-version"}, versionLine(), "", 0},
      {tenWithV, versionLine(), "", 0},
      {ten, "", kUsage, 1},
      {{"-?"}, "", kUsage, 0},
      {{"-H"}, "", extended, 0},
      {{"-Help"}, "", extended, 0},
      {{"-z"}, "", kUsage, 1},
      {{"-X"}, "", kUsage, 1},
      {{"-X", "c1"}, "", kUsage, 1},
      {{"job.cmd", "-X", "c1"}, "", kUsage, 1},
      {{"-X", "c1", "-?", "job.cmd"}, "", kUsage, 0},
      {{"-X", "c1", "-z", "job.cmd"}, "", kUsage, 1},
  };
  write("job.cmd", kOneStep);
  for (const Case& c : cases) {
    // The first row has no arguments, so c.args[0] may only be read after the empty check.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0] + " ... (" + std::to_string(c.args.size()) + ")");
    CommandResult r = run(spec(c.args));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // Covers the whole table: no row, not even those naming the existing job.cmd, may have contacted
  // the queue daemon.
  EXPECT_EQ(peer_->connections(), 0);
}

TEST_F(VdsubmitTest, SubmitsAsTheUserWhoRunsIt) {
  write("job.cmd", kOneStep);
  write("three.cmd", "# @ executable = /bin/true\n# @ queue\n# @ queue\n# @ queue\n");
  write("a.cmd", "# @ job_name = first\n" + std::string(kOneStep));
  write("b.cmd", "# @ job_name = second\n" + std::string(kOneStep));
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string body;  // the command file the stand-in received
    int steps;
  };
  // With two files named, the last one counts: "a.cmd b.cmd" must deliver the body with job_name
  // "second". The differing job names are what make that visible.
  const Case cases[] = {
      {{"job.cmd"}, kSubmitted, kOneStep, 1},
      {{"three.cmd"}, "vdsubmit: The job \"node1.7\" with 3 job steps has been submitted.\n",
       "# @ executable = /bin/true\n# @ queue\n# @ queue\n# @ queue\n", 3},
      {{"a.cmd", "b.cmd"}, kSubmitted, "# @ job_name = second\n" + std::string(kOneStep), 1},
      {{"-q", "job.cmd"}, "", kOneStep, 1},
      {{"-quiet", "job.cmd"}, "", kOneStep, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The counter runs on over all rows, so each row measures from its own start. With before = 4,
    // the two runs must bring it to exactly 6.
    int before = peer_->served(vd::kCmdGetJobid);
    CommandResult r = run(spec(c.args));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Waits until the peer has caught up with both runs; the equality check after it then catches
    // a request too many.
    EXPECT_TRUE(peer_->waitServed(vd::kCmdGetJobid, before + 2));
    EXPECT_EQ(peer_->served(vd::kCmdGetJobid), before + 2);  // one job for each of the two runs
    auto& got = schedd_->received();
    // These two are fatal because the lines below dereference the job and its credential.
    ASSERT_NE(got.job, nullptr);
    ASSERT_NE(got.job->credential(), nullptr);
    EXPECT_STREQ(got.job->credential()->userName().c_str(), vd_test::testUser(0).name.c_str());
    // The user is checked twice: by the name inside the job's credential, and here by the uid the
    // daemon saw for its peer. Both must be the user who ran the command, not the one running the
    // tests.
    EXPECT_EQ(got.peerUid, vd_test::testUser(0).uid);
    EXPECT_EQ(got.job->stepCount(), c.steps);
    EXPECT_EQ(got.job->clusterInfo(), nullptr);  // no cluster record without -X
    EXPECT_EQ(got.jcf, c.body);
  }
}

TEST_F(VdsubmitTest, StandardInputIsCopiedToAPrivateFileThatGoesAway) {
  // The named file carries another job_name than the typed text, so the rows that give both "-"
  // and job.cmd show which one was sent.
  write("job.cmd", "# @ job_name = named\n" + std::string(kOneStep));
  const std::string typed = "# @ job_name = typed\n" + std::string(kOneStep);
  const std::string written = "vdsubmit: Stdin job command file written to \"@STDIN@\".\n";
  // The stand-in looks at the copy while the exchange runs.
  std::atomic<int> mode{-1};
  peer_->on(vd::kCmdGetJobid, [&](vd_test::ScriptedRequest& r) {
    // Tells "asked, but no file found" (-2) from "never asked" (-1, set before each row). The
    // value is atomic because the handler runs while the test waits for the command, outside the
    // test's own flow.
    mode = -2;
    if (DIR* d = opendir(tmp_.path().c_str())) {
      while (dirent* e = readdir(d)) {
        struct stat st {};
        std::string path = tmp_.path() + "/" + e->d_name;
        // st_mode also holds the file type; the mask leaves the permission bits. A regular file
        // with mode 0100600 gives 0600, the value expected below.
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0) mode = static_cast<int>(st.st_mode & 07777);
      }
      closedir(d);
    }
    // As this handler takes over the request, it must also send the answer: host name first, then
    // the number, then the end of the record. The order must stay, since vdsubmit builds "node1.7"
    // from it.
    VdStream& s = r.stream;
    s.encode();
    string h("node1");
    int n = 7;
    s.route(h);
    xdr_int(s.xdrs(), &n);
    s.endofrecord(1);
  });
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A "-" wins over a named file whether it stands before or after it, and a trailing blank or
  // newline does not change its meaning. "-q" silences the note about the copy as well as the
  // success line.
  const Case cases[] = {
      {{"-"}, written},
      {{"- "}, written},
      {{"-\n"}, written},
      {{"job.cmd", "-"}, written},
      {{"-", "job.cmd"}, written},
      {{"-q", "-"}, ""},
      {{"-", "-X", "c1"}, written},  // nothing after c1 is appended: an empty list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    mode = -1;
    CommandResult r = run(spec(c.args, typed));
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.args[0] == "-q" ? "" : kSubmitted);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(mode.load(), 0600);
    EXPECT_EQ(schedd_->received().jcf, typed);
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
  }
}

TEST_F(VdsubmitTest, TheCopyGoesAwayAfterARefusalAndAfterAnInterruption) {
  const std::string typed = kOneStep;
  schedd_->firstAck = 0;
  CommandResult refused = run(spec({"-"}, typed));
  EXPECT_EQ(refused.status, 253);
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
  // Back to accepting, so that the interruptions below are the only reason for the command to
  // stop.
  schedd_->firstAck = 1;

  // Interrupted while the queue daemon keeps it waiting.
  std::atomic<bool> release{false};
  peer_->on(vd::kCmdGetJobid, [&](vd_test::ScriptedRequest&) {
    // Holds the request open until the test sets release, for at most 6000 x 10 ms = 60 seconds,
    // so a failed test does not hang for good.
    for (int i = 0; i < 6000 && !release; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  {
    // The handler keeps the request unanswered, so the test watches for the arrival of the header
    // instead of a finished exchange.
    int asked = peer_->headers(vd::kCmdGetJobid);
    // This local hides the fixture's run(): one process is started, without the comparison against
    // the catalogue, and the test can act while it is alive.
    vd_test::RunningCommand run(cluster_, 1, kVdsubmit, spec({"-"}, typed));
    ASSERT_TRUE(peer_->waitFor([&] { return peer_->headers(vd::kCmdGetJobid) > asked; }, 20))
        << "vdsubmit never asked for a job number";
    // Proves that the copy exists at the moment of the signal; otherwise the empty directory
    // checked later would show nothing.
    ASSERT_EQ(leftInTmp().size(), 1u);
    run.signal(SIGINT);
    CommandResult r = run.finish();
    release = true;
    // An end by SIGINT is reported as 128 + 2 = 130, the convention shells use.
    EXPECT_EQ(r.status, 128 + SIGINT);
  }
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});

  // Interrupted while the job is still being typed.
  {
    CommandSpec s = spec({"-"}, "# @ executable = /bin/true\n");
    // Standard input stays open after the one line, so vdsubmit is still reading when the signal
    // arrives.
    s.holdInput = true;
    vd_test::RunningCommand run(cluster_, 1, kVdsubmit, s);
    bool seen = false;
    // Polls for up to 2000 x 10 ms = 20 seconds. The signal must not be sent before the copy is
    // there, or its removal would go untested.
    for (int i = 0; i < 2000 && !seen; i++) {
      seen = !leftInTmp().empty();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen) << "no copy of standard input appeared in TMPDIR";
    run.signal(SIGINT);
    CommandResult r = run.finish();
    EXPECT_EQ(r.status, 128 + SIGINT);
  }
  EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
}

// An array, because the text holds a NUL: a std::string made from the bare pointer would end after
// "# @ comm". The row that uses it passes sizeof - 1 as the length, which keeps the NUL and drops
// only the terminator.
const char kNulLine[] = "# @ executable = /bin/true\n# @ comm\0ent = x\n# @ queue\n";

TEST_F(VdsubmitTest, BadJobCommandFilesCostNoConnection) {
  struct Case {
    const char* name;
    std::string body;  // "" : the file does not exist
    const char* id;    // the message identifier expected on standard error
  };
  const Case cases[] = {
      {"unknown.cmd", "# @ executable = /bin/true\n# @ colour = blue\n# @ queue\n", "3861-700"},
      {"invalid.cmd", "# @ executable = /bin/true\n# @ notification = sometimes\n# @ queue\n", "3861-701"},
      {"noqueue.cmd", "# @ executable = /bin/true\n", "3861-702"},
      {"continued.cmd", "# @ executable = /bin/true\n# @ queue\n# @ comment = a \\", "3861-704"},
      {"nul.cmd", std::string(kNulLine, sizeof kNulLine - 1), "3861-705"},
      {"ascii.cmd", "# @ executable = /bin/true\n# @ comm\xc3\xa9nt = x\n# @ queue\n", "3861-706"},
      {"missing.cmd", "", "3861-708"},
      {"noexe.cmd", "# @ executable = /no/such/program\n# @ queue\n", "/no/such/program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // missing.cmd has an empty body and is deliberately not written, so vdsubmit meets a name
    // without a file.
    if (!c.body.empty()) write(c.name, c.body);
    CommandResult r = run(spec({c.name}));
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.id), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.name), std::string::npos) << r.err;
    // Without this check a shorter text would make the unsigned subtraction below wrap round, and
    // substr would throw instead of reporting a failure.
    ASSERT_GE(r.err.size(), strlen(kNotSubmitted));
    EXPECT_EQ(r.err.substr(r.err.size() - strlen(kNotSubmitted)), kNotSubmitted);
    EXPECT_EQ(r.status, 255);
  }
  // A path that is no regular file is refused at once, naming what it is:
  // a FIFO nobody writes to is not waited on.
  const struct {
    const char* name;
    const char* what;
  } others[] = {{"folder.cmd", "it is a directory, not a regular file"}, {"fifo.cmd", "it is a FIFO, not a regular file"}};
  ASSERT_EQ(mkdir((work_.path() + "/folder.cmd").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((work_.path() + "/fifo.cmd").c_str(), 0644), 0);
  for (const auto& o : others) {
    SCOPED_TRACE(o.name);
    CommandResult r = run(spec({o.name}));
    EXPECT_NE(r.err.find(std::string("3861-708 Cannot open the job command file ") + o.name + ": " + o.what + "."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.status, 255);
  }
  // "-X -q" takes "-q" as the file.
  CommandResult r = run(spec({"-X", "-q"}));
  // No file named "-q" exists in the work directory, so the outcome is the same identifier as for
  // missing.cmd, not the usage text.
  EXPECT_NE(r.err.find("3861-708"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-q"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(peer_->connections(), 0);
}

// The steps share one daemon and build on each other's settings: refused (253), answer missing
// after the files (252), connection broken before the files (253), nobody listening (254).
// Stopping the peer has to come last.
TEST_F(VdsubmitTest, FailuresOfTheExchangeGiveTheirOwnStatus) {
  write("job.cmd", kOneStep);
  schedd_->firstAck = 0;
  CommandResult refused = run(spec({"job.cmd"}));
  EXPECT_EQ(refused.status, 253);
  schedd_->firstAck = 1;
  // Every file went out and the answer to them never came: the queue
  // daemon may have queued the job, and vdsubmit does not say it has not.
  schedd_->silentAfterFiles = true;
  CommandResult unknown = run(spec({"job.cmd"}));
  EXPECT_EQ(unknown.status, 252);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(unknown.err.find("so whether the job is queued is not known: vdq node1."), std::string::npos)
      << unknown.err;
  EXPECT_EQ(unknown.err.find("3861-051"), std::string::npos) << unknown.err;
  // The connection broke before the job's answer: without its files the
  // queue daemon cannot queue it.
  peer_->on(vd::kCmdJobArrived, [](vd_test::ScriptedRequest& r) {
    // The job is read off the stream before the connection is cut, so the break falls between the
    // job and its answer. route_decode fills the null pointer with a new element, which this
    // handler has to free.
    Element* e = nullptr;
    if (Element::route_decode(r.stream, e)) vd::freeElement(e);
    ::shutdown(r.stream.get_fd(), SHUT_RDWR);
  });
  CommandResult dropped = run(spec({"job.cmd"}));
  EXPECT_EQ(dropped.status, 253);
  EXPECT_NE(dropped.err.find("the job is not queued"), std::string::npos) << dropped.err;
  peer_->stop();
  CommandResult nobody = run(spec({"job.cmd"}));
  EXPECT_EQ(nobody.status, 254);
  // The run with status 252 is left out on purpose: its text must not end by saying that the job
  // was not submitted.
  for (const CommandResult* r : {&refused, &dropped, &nobody}) {
    EXPECT_EQ(r->out, "");
    ASSERT_GT(r->err.size(), strlen(kNotSubmitted)) << r->err;  // the library's text first
    EXPECT_EQ(r->err.substr(r->err.size() - strlen(kNotSubmitted)), kNotSubmitted);
  }
}

TEST_F(VdsubmitTest, TheParsersNotesShowOnStandardOutputUnlessQuiet) {
  // The comment statement stands after the last queue statement, which the parser remarks on
  // without refusing the job. The remark names the file and comes before the success line; "-q"
  // drops both.
  write("late.cmd", std::string(kOneStep) + "# @ comment = after the queue\n");
  CommandResult r = run(spec({"late.cmd"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("late.cmd"), std::string::npos) << r.out;
  ASSERT_GT(r.out.size(), strlen(kSubmitted));
  EXPECT_EQ(r.out.substr(r.out.size() - strlen(kSubmitted)), kSubmitted);
  EXPECT_EQ(r.err, "");
  CommandResult quiet = run(spec({"-q", "late.cmd"}));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

// A configuration of two clusters, this one and c1.
class VdsubmitClustersTest : public VdsubmitTest {
 protected:
  void SetUp() override {
    VdsubmitTest::SetUp();
    // A failed ASSERT in the parent's SetUp returns only from there, so both ways of stopping
    // early have to be checked before the cluster is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    // c0 is the local cluster and holds node1, where vdsubmit runs; c1 holds node2. The rows below
    // can therefore name c1 as a cluster that exists, leaving the option word as the thing to
    // refuse.
    cluster_.rewrite(clusterOptions(
        "c0: type = cluster\n  local = true\n  inbound_hosts = node1\n  outbound_hosts = node1\n"
        "c1: type = cluster\n  inbound_hosts = node2\n  outbound_hosts = node2\n"));
  }
};

TEST_F(VdsubmitClustersTest, OptionWordsLeftInTheClusterListAreRefusedByTheLibrary) {
  write("job.cmd", kOneStep);
  struct Case {
    std::vector<std::string> args;
    const char* named;
    std::string input;
  };
  // The words between "-X" and the last argument form the cluster list: "-X c1 -q job.cmd" gives
  // the list "c1 -q" and the file job.cmd. The second row looks for the dash with its quotes,
  // since a bare "-" also occurs in every message identifier.
  const Case cases[] = {
      {{"-X", "c1", "-q", "job.cmd"}, "-q", ""},
      {{"-X", "c1", "-", "job.cmd"}, "\"-\"", kOneStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    CommandResult r = run(spec(c.args, c.input));
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    ASSERT_GT(r.err.size(), strlen(kNotSubmitted));
    EXPECT_EQ(r.err.substr(r.err.size() - strlen(kNotSubmitted)), kNotSubmitted);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(leftInTmp(), std::vector<std::string>{});
  }
  EXPECT_EQ(peer_->connections(), 0);
}

}  // namespace

namespace {

std::string readGolden(const std::string& name) {
  return vd_test::TempDir::read(std::string(GOLDEN_DIR) + "/" + name);
}

// Replaces every `from` in `text` by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". An empty `from` would match everywhere
  // and never end, so it leaves the text unchanged.
  for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Addresses and the queue time differ from run to run.
std::string dumpNormalised(const std::string& out) {
  std::string s = std::regex_replace(out, std::regex("0x[0-9a-f]+"), "@ADDR@");
  // The label is captured and put back; only the rest of that line is masked, because [^\n]* stops
  // at the line's end.
  return std::regex_replace(s, std::regex("(Job::queued               :)[^\n]*"), "$1@NOW@");
}

TEST_F(VdsubmitTest, TheDumpComesBeforeTheSuccessLineAndEqualsTheGoldenFile) {
  // The "default" user stanza gives the class.
  cluster_.rewrite(clusterOptions("default: type = user\n    default_class = small\nsmall: type = class\n"));
  // The job file goes into the work directory first, so the dump shows that directory's path,
  // which "@DIR@" stands for in the golden text.
  write("dump_job.cmd", readGolden("dump_job.cmd"));
  const vd_test::TestUser& u = vd_test::testUser(0);
  // getgrgid and getpwuid return pointers to static storage: nothing here frees them, and their
  // strings are copied into `expected` before the command runs.
  group* gr = getgrgid(u.gid);
  ASSERT_NE(gr, nullptr);
  struct passwd* pw = getpwuid(u.uid);
  ASSERT_NE(pw, nullptr);
  std::string expected = readGolden("job_dump.txt");
  expected = replaced(expected, "@USER@", u.name);
  expected = replaced(expected, "@UID@", std::to_string(u.uid));
  expected = replaced(expected, "@GID@", std::to_string(u.gid));
  expected = replaced(expected, "@GROUP@", gr->gr_name);
  expected = replaced(expected, "@DIR@", work_.path());
  expected = replaced(expected, "@SHELL@", pw->pw_shell);
  // The executable's size is its size in bytes on this host.
  struct stat exe;
  ASSERT_EQ(stat("/bin/true", &exe), 0);
  expected = replaced(expected, "@SIZE@", std::to_string(exe.st_size));
  // Only the command's output goes through dumpNormalised; `expected` does not. The golden file
  // must therefore hold "@ADDR@" and "@NOW@" itself wherever an address or the queue time is
  // printed.
  CommandResult r = run(spec({"-P", "dump_job.cmd"}), dumpNormalised);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expected);

  // -q keeps the dump and drops the success line.
  CommandResult quiet = run(spec({"-q", "-Pall", "dump_job.cmd"}), dumpNormalised);
  EXPECT_EQ(quiet.status, 0);
  std::string successLine = "vdsubmit: The job \"node1.7\" with 3 job steps has been submitted.\n";
  // The golden text ends with the success line, so cutting that line's length off the end leaves
  // the dump alone. "-Pall" has to print the same dump as "-P" for this job.
  EXPECT_EQ(quiet.out, expected.substr(0, expected.size() - successLine.size()));

  // A failed submission dumps nothing.
  schedd_->firstAck = 0;
  CommandResult refused = run(spec({"-P", "dump_job.cmd"}));
  EXPECT_EQ(refused.status, 253);
  EXPECT_EQ(refused.out, "");
}

}  // namespace

namespace {

// Without schedd_host the queue daemon comes from the master of the
// central manager's machine (node1, which submits here too).
TEST_F(VdsubmitTest, WithoutALocalQueueDaemonTheMasterNamesOne) {
  vd_test::ClusterOptions o = clusterOptions();
  // Takes away the schedd_host line for machine 1, so vdsubmit finds no daemon of its own there
  // and has to ask the master.
  o.machine_extra.clear();
  cluster_.rewrite(o);
  vd_test::ScriptedPeer master(cluster_.address(1));
  master.on(vd::kCmdGetScheddList, [](vd_test::ScriptedRequest& r) {
    // The answer is a list with one host, node2. The handler allocated it and frees it after the
    // record has been sent.
    Element* list = Element::allocate_array(kTypeStringVector);
    static_cast<StringVectorElement*>(list)->append(string("node2"));
    r.stream.encode();
    r.stream.route(list);
    r.stream.endofrecord(1);
    vd::freeElement(list);
  });
  ASSERT_EQ(master.start(9616), "");
  // The second daemon listens on node2's address with the same port as the fixture's on node1.
  // Both are up, so the host in the job name and the connection counts show which one was chosen.
  vd_test::ScriptedPeer other(cluster_.address(2));
  vd_test::ScriptedSchedd schedd(other);
  schedd.host = "node2";
  ASSERT_EQ(other.start(kScheddPort), "");
  write("job.cmd", kOneStep);
  CommandResult r = run(spec({"job.cmd"}));
  EXPECT_EQ(r.out, "vdsubmit: The job \"node2.7\" has been submitted.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // One question to the master and one job number from node2 for each of the two runs. The daemon
  // on node1 is listening all the while and must not be contacted at all.
  EXPECT_TRUE(master.waitServed(vd::kCmdGetScheddList, 2));
  EXPECT_EQ(master.served(vd::kCmdGetScheddList), 2);
  EXPECT_TRUE(other.waitServed(vd::kCmdGetJobid, 2));
  EXPECT_EQ(other.served(vd::kCmdGetJobid), 2);
  EXPECT_EQ(peer_->connections(), 0);
}

}  // namespace
