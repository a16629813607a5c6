// The shared frame of the job commands, through a test-only command that
// takes the job control commands' start-up path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/test_cluster.h"
#include "tests/support/test_users.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;

// The path is a macro that the build must define, and each run starts that program as a process of
// its own.
const std::string kDriver = FRAME_DRIVER_PATH;

// Fields other than the arguments and environment keep CommandSpec's defaults. The tables below
// use this for their root rows and asTestUser() for the vdtest1 rows.
CommandSpec specOf(std::vector<std::string> args, std::vector<std::string> env = {}) {
  CommandSpec s;
  s.args = std::move(args);
  s.env = std::move(env);
  return s;
}

// The name is padded to 16 columns before the separating blank: "frame_driver" has 12 characters
// and gets 4 blanks. A name of 16 or more gets none; without that test the unsigned subtraction
// would wrap round and ask for an enormous string.
std::string versionLine(const std::string& name) {
  std::string padded = name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  return padded + " " + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

class FrameTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    TestUsersTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here
    // before the cluster is checked.
    if (IsSkipped()) return;
    ASSERT_TRUE(cluster_.ok()) << cluster_.why();
  }

  // The run once without and once with the catalogue: the bytes agree.
  CommandResult run(CommandSpec spec) {
    // The spec is a copy, so switching the catalogue does not reach the caller. The command really
    // runs twice, and what it does must therefore be repeatable. Callers check only the plain
    // result; the three comparisons carry their findings over to the run with the catalogue.
    spec.catalogue = false;
    CommandResult plain = vd_test::runCommand(cluster_, 1, kDriver, spec);
    spec.catalogue = true;
    CommandResult withCatalogue = vd_test::runCommand(cluster_, 1, kDriver, spec);
    EXPECT_EQ(plain.out, withCatalogue.out);
    EXPECT_EQ(plain.err, withCatalogue.err);
    EXPECT_EQ(plain.status, withCatalogue.status);
    return plain;
  }

  // Built anew with the fixture for each test, so a configuration rewritten in one test does not
  // reach the next. A constructor cannot use ASSERT, which is why SetUp asks ok() afterwards.
  vd_test::TestCluster cluster_{vd_test::ClusterOptions::of(1)};
};

TEST_F(FrameTest, StartsWithTheQuietPrinterWhileTheProcessObjectIsBuilt) {
  CommandResult r = run(specOf({"job"}));
  EXPECT_EQ(r.out, "ready node1\n");  // the line printed while building is gone
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(FrameTest, EarlyOptionsLookAtTheFirstWordOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // No words and "-?" print the same usage but end with 1 and 0. Letters behind -H or -v are
  // ignored. In the last row -v is the second word, so it is no early option and the command runs
  // on to its ready line.
  const Case cases[] = {
      {{}, "usage: frame_driver [-?] [-H] [-v] word...\n", 1},
      {{"-?"}, "usage: frame_driver [-?] [-H] [-v] word...\n", 0},
      {{"-Hx"}, "frame_driver: the frame's start-up, for tests.\n", 0},
      {{"-vxyz"}, versionLine("frame_driver"), 0},
      {{"job", "-v"}, "ready node1\n", 0},
  };
  for (const Case& c : cases) {
    CommandSpec spec = specOf(c.args);
    // No configuration at all: the early options need none.
    spec.env = {"VANDL_CONFIG=" + cluster_.dir() + "/missing"};
    // The row that gets past the early options needs the cluster's real configuration. It is
    // recognised by its expected text, so a new row that gets that far but prints something else
    // would still run with the missing file.
    if (c.out == "ready node1\n") spec.env.clear();
    CommandResult r = run(spec);
    EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(FrameTest, ANonAsciiArgumentStopsTheCommandFirst) {
  // The two escaped bytes are one UTF-8 letter. Although -v is the first word, no version is
  // printed: all arguments are checked for ASCII before the early options are looked at.
  CommandResult r = run(specOf({"-v", "caf\xc3\xa9"}));
  EXPECT_EQ(r.out,
            "frame_driver: 3861-297 The arguments of this command contain characters not in the ASCII character set. "
            "Exiting.\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(FrameTest, AMalformedConfigurationPrintsTheLibrarysErrorAndEndsWith1) {
  std::string bad = cluster_.dir() + "/bad_config";
  FILE* fp = fopen(bad.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("this line is no setting\n", fp);
  // Closing the file writes out the buffered line; the command is another process and could
  // otherwise read an empty file.
  fclose(fp);
  CommandResult r = run(specOf({"job"}, {"VANDL_CONFIG=" + bad}));
  // Only the file's name is looked for, so the library may word its message freely. The missing
  // "ready" shows that the command ended before its own work.
  EXPECT_NE(r.out.find("bad_config"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ready"), std::string::npos);
  EXPECT_EQ(r.status, 1);
}

TEST_F(FrameTest, WithoutMungedTheLibrarysOneLineAndStatus1) {
  CommandResult r = run(specOf({"job"}, {"MUNGE_SOCKET=" + cluster_.dir() + "/no_munged.socket"}));
  const std::string prefix = "frame_driver: Cannot reach the munge daemon, so no request can be proved: ";
  // Only the start is compared, because a reason from munge follows it. The newline count below
  // then makes sure that reason stays on the same line.
  EXPECT_EQ(r.out.substr(0, prefix.size()), prefix) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_EQ(r.status, 1);
}

// The security-mode check over every configuration it reads, for each kind
// of command. The user is vdtest1, not named in VANDL_ADMIN, or root, not
// named either: root passes the plain administrator check all the same, as
// the central manager counts it an administrator.
TEST_F(FrameTest, SecurityModeCheckTable) {
  const std::string kDceGroupMissing = "frame_driver: 3861-191 DCE is enabled for this Vandrel cluster. The ";
  // The loops make 24 configuration and user pairs with three kinds each: 72 rows, and 144
  // processes since run() starts each twice.
  for (bool dce : {false, true}) {
    for (const char* mechanism : {"NONE", "DCE", "TQSEC"}) {
      for (bool groupSet : {false, true}) {
        for (bool root : {false, true}) {
          vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
          o.config_extra = std::string("DCE_ENABLEMENT = ") + (dce ? "true" : "false") + "\n" +
                           "SECURITY_MECHANISM = " + mechanism + "\n" + "VANDL_ADMIN = someone_else\n";
          if (groupSet) o.config_extra += "DCE_ADMIN_GROUP = dceadm\nSEC_ADMIN_GROUP = secadm\n";
          // Must come before the runs, which read the file it writes. The three kinds below share
          // one configuration.
          cluster_.rewrite(o);
          for (const char* kind : {"hold", "favor", "favoruser"}) {
            SCOPED_TRACE(std::string(dce ? "DCE on " : "DCE off ") + mechanism + (groupSet ? " group " : " none ") +
                         (root ? "root " : "vdtest1 ") + kind);
            bool favor = std::string(kind) != "hold";
            // Success is the starting point; the branches below replace it only where a refusal is
            // due.
            std::string out = "ready node1\n";
            int status = 0;
            // Used only when DCE is on. With DCE on, no groups and "hold", mechanism DCE asks for
            // SEC_ADMIN_GROUP, while NONE and TQSEC ask for DCE_ADMIN_GROUP.
            std::string keyword = std::string(mechanism) == "DCE" ? "SEC_ADMIN_GROUP" : "DCE_ADMIN_GROUP";
            // DCE_ENABLEMENT is judged before the mechanism, so DCE on with TQSEC expects the DCE
            // texts. Both favor kinds are then refused even for root and with the groups set.
            if (dce) {
              if (favor) {
                out = "frame_driver: 3861-190 DCE is enabled for this Vandrel cluster. However, frame_driver is "
                      "unable to determine your DCE identity. Your DCE credentials may have expired.\n";
              } else if (!groupSet) {
                out = kDceGroupMissing + keyword + " keyword of the configuration file must be assigned a value.\n";
              }
            } else if (std::string(mechanism) == "TQSEC") {
              // Here only the group counts, not the kind or the user: with it set, even vdtest1
              // gets through with "favor".
              if (!groupSet) {
                out = "frame_driver: 3861-191 TQSEC is enabled for this Vandrel cluster. The SEC_ADMIN_GROUP "
                      "keyword of the configuration file must be assigned a value.\n";
              }
            } else if (favor && !root) {
              // Left are NONE and DCE as mechanism with DCE off. "hold" asks for no administrator
              // there, the favor kinds do.
              out = "frame_driver: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n";
            }
            if (out != "ready node1\n") status = 1;
            CommandSpec spec = root ? specOf({"job"}) : vd_test::asTestUser(0, {"job"});
            // This replaces the whole environment list, so it has to follow the making of the
            // spec.
            spec.env = {std::string("FRAME_CHECK=") + kind};
            CommandResult r = run(spec);
            EXPECT_EQ(r.out, out);
            EXPECT_EQ(r.status, status);
          }
        }
      }
    }
  }
}

// The plain administrator check: real uid 0 or a user named in
// VANDL_ADMIN; a caller may print a refusal of its own; a renamed frame
// prints under its new name.
TEST_F(FrameTest, AdministratorCheckTable) {
  // Starts at the colon so that a row can put the plain or the changed program name before it.
  const std::string kRefusal = ": 3861-025 Only the Vandrel administrator is permitted to issue this command.\n";
  struct Case {
    const char* admins;  // VANDL_ADMIN
    bool root;           // else vdtest1
    const char* check;   // FRAME_CHECK
    const char* rename;  // FRAME_RENAME
    std::string out;
  };
  // The first row shows root passing though VANDL_ADMIN names someone else; the third shows
  // vdtest1 passing by name alone. "admin-own" changes only the text of a refusal, not who is
  // refused.
  const Case cases[] = {
      {"someone_else", true, "admin", "", "ready node1\n"},
      {"someone_else", false, "admin", "", "frame_driver" + kRefusal},
      {"vdtest1", false, "admin", "", "ready node1\n"},
      {"someone_else", false, "admin", "frame_driver -f", "frame_driver -f" + kRefusal},
      {"someone_else", false, "admin-own", "", "frame_driver: the caller's own refusal\n"},
      {"someone_else", true, "admin-own", "", "ready node1\n"},
      {"vdtest1", false, "admin-own", "", "ready node1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.admins) + (c.root ? " root " : " vdtest1 ") + c.check + " " + c.rename);
    vd_test::ClusterOptions o = vd_test::ClusterOptions::of(1);
    o.config_extra = std::string("VANDL_ADMIN = ") + c.admins + "\n";
    cluster_.rewrite(o);
    CommandSpec spec = c.root ? specOf({"job"}) : vd_test::asTestUser(0, {"job"});
    // FRAME_RENAME is passed even when empty, and those rows expect the unchanged name.
    spec.env = {std::string("FRAME_CHECK=") + c.check, std::string("FRAME_RENAME=") + c.rename};
    CommandResult r = run(spec);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out == "ready node1\n" ? 0 : 1);
  }
}

}  // namespace
