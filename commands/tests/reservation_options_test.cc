// The option tables of vdmkres, vdchres, vdrmres, vdbind and vdqres: each
// row's words against what the command prints and its status, for the
// rows a command decides before it sends anything. The commands run as
// real processes as machine 1 of a test cluster with no daemon, once
// without and once with the built catalogue; the bytes agree. Usages and
// long helps are compared with golden/reservations/ (VD_UPDATE_GOLDEN=1
// rewrites the helps).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/tests/command_run.h"
#include "tests/support/test_cluster.h"

namespace {

using vd_test::CommandResult;
using vd_test::CommandSpec;
using vd_test::withoutStamps;

// The directory is a macro set by the build. Wrapping it in std::string lets the parts be joined
// with +.
std::string bin(const std::string& program) { return std::string(VD_TEST_BIN_DIR) + "/" + program; }

// A file that cannot be opened gives an empty string and no error, so callers have to notice that
// themselves: check() asserts that the usage is not empty, and the help test fails when it
// compares the output with nothing.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(GOLDEN_DIR) + "/reservations/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string versionLine(const std::string& name) {
  // Pads the name to 16 columns: "vdbind" has 6 letters and gets 10 blanks, and the next line adds
  // one more as a separator. The size test is needed because the subtraction is unsigned: a name
  // of 17 letters would otherwise wrap round to a huge count.
  std::string padded = name + std::string(name.size() < 16 ? 16 - name.size() : 0, ' ');
  return padded + " " + VD_EXPECT_RELEASE + "  " + VD_EXPECT_TAG + "  " + VD_EXPECT_DATE + "  " +
         VD_EXPECT_PLATFORM + "  121\n";
}

// A row: the words, what standard output holds (USAGE stands for the
// command's usage, HELP for its long help), the status.
struct Row {
  std::vector<std::string> args;
  // The marker may stand anywhere in the text, usually after an error line. check() puts the real
  // usage in its place.
  std::string out;
  int status;
};

// An array and not a pointer, because check() takes the marker's length from sizeof: 6 bytes less
// the closing zero gives 5.
const char kUsage[] = "USAGE";

// The tests hand their tables to check(), which passes each row to run() and compares the result.
// run() starts the command twice, so a row also proves that the catalogue changes nothing in the
// output.
class ReservationOptionsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no command is started on a cluster
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(cluster_.ok()) << cluster_.why(); }

  // Runs the command without and then with the catalogue and returns the first result. The
  // differences are reported with EXPECT, as the fatal ASSERT macros cannot be used in a function
  // that returns a value. A difference therefore fails the test, but the caller still gets a
  // result to compare.
  CommandResult run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env = {}) {
    CommandSpec spec;
    spec.args = args;
    spec.env = env;
    spec.catalogue = false;
    CommandResult plain = vd_test::runCommand(cluster_, 1, bin(program), spec);
    // The same spec is used again with only this field changed, so the arguments and the
    // environment are equal in both runs.
    spec.catalogue = true;
    CommandResult withCatalogue = vd_test::runCommand(cluster_, 1, bin(program), spec);
    // Both outputs go through withoutStamps before they are compared, and callers see the stripped
    // text too. Standard error and the status are compared as they are.
    plain.out = withoutStamps(plain.out);
    withCatalogue.out = withoutStamps(withCatalogue.out);
    EXPECT_EQ(plain.out, withCatalogue.out) << program;
    EXPECT_EQ(plain.err, withCatalogue.err) << program;
    EXPECT_EQ(plain.status, withCatalogue.status) << program;
    return plain;
  }

  // Every row, the usage marker expanded where it stands.
  void check(const std::string& program, const std::vector<Row>& rows) {
    const std::string usage = golden(program + ".usage");
    // Without this, a missing usage file would silently turn each marker into nothing, and the
    // rows would fail with misleading differences. As a fatal check it leaves check() before the
    // first row.
    ASSERT_FALSE(usage.empty()) << program;
    for (const Row& row : rows) {
      std::string words;
      for (const std::string& a : row.args) words += " " + a;
      // Each failure below then names the full command line, such as "vdmkres -t 10:00", which is
      // the only way to tell which row of the table it came from.
      SCOPED_TRACE(program + words);
      std::string want = row.out;
      // The search goes on behind the inserted usage and not at its start. With a marker at 40 and
      // a usage of 300 characters, the next search begins at 340. A usage that itself held the
      // word USAGE would otherwise be expanded again and again without end.
      for (size_t at = want.find(kUsage); at != std::string::npos; at = want.find(kUsage, at + usage.size()))
        want.replace(at, sizeof kUsage - 1, usage);
      CommandResult r = run(program, row.args);
      // EXPECT and not ASSERT, so one failing row does not hide the rows after it.
      EXPECT_EQ(r.out, want);
      // Error messages are expected on standard output as well, so standard error must stay empty
      // in every row, failing ones included.
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, row.status);
    }
  }

  // GoogleTest builds a new fixture for each test, so tests share no cluster, while all the rows
  // of one table run on the same one.
  vd_test::TestCluster cluster_{vd_test::ClusterOptions::of(1)};
};

// Expected from vdmkres when -t is there but no time follows it. The three time messages differ
// only in how they end, so they must not be merged.
const char kTimeDot[] =
    "3861-846 Time is not specified or the time format is not valid. The time should be specified using the "
    "format:  [mm/dd[/[cc]yy] ]HH:MM.\n";
// Expected from vdmkres when -t is absent. The period stands after the line break, so the usage
// that follows starts on the same line as the period.
const char kTimeNeverGiven[] =
    "3861-846 Time is not specified or the time format is not valid. The time should be specified using the "
    "format:  [mm/dd[/[cc]yy] ]HH:MM\n.";
// Ends without a period. vdchres and vdqres use this form.
const char kTimePlain[] =
    "3861-846 Time is not specified or the time format is not valid. The time should be specified using the "
    "format:  [mm/dd[/[cc]yy] ]HH:MM\n";

// The name goes in front of the first line only; a usage appended to the result stays without it.
std::string m(const std::string& program, const std::string& text) { return program + ": " + text; }

// The rows show the order of the checks once the options are read: first the time, then the
// duration, then the method for choosing nodes. Each complaint appears only when the earlier
// values are in order, so "-t 10:00" alone is answered with the duration message.
TEST_F(ReservationOptionsTest, Vdmkres) {
  auto p = [](const std::string& t) { return m("vdmkres", t); };
  // Kept without the usage because the rows need both forms: a missing -d is followed by the
  // usage, "-d 0" is not.
  const std::string needDuration = p("3861-847 Duration of at least 1 minute(s) must be specified.\n");
  // A value that starts with a dash counts as missing, so "-d -5" gets the same message as a bare
  // -d, while "-d x" gets the usage alone. The -s and -i values may be in either case: "YES" and
  // "No" pass and the run stops at the next check, but the short form "y" is refused.
  check("vdmkres",
        {
            {{}, p(kTimeNeverGiven) + kUsage, 1},
            {{"-t", "10:00"}, needDuration + kUsage, 1},
            {{"-t", "10:00", "-d", "30"},
             p("3861-875 The method for reserving nodes and the associated data must be specified using one of the "
               "following options: -j, -n, -h, -f.\n") + kUsage,
             1},
            {{"-t", "12/31", "10:00", "-d", "0", "-n", "1"}, needDuration, 1},
            {{"-d", "-5"}, p("3861-872 The argument for the -d option is missing or missing a blank.\n") + kUsage, 1},
            {{"-d"}, p("3861-872 The argument for the -d option is missing or missing a blank.\n") + kUsage, 1},
            {{"-d", "x"}, kUsage, 1},
            {{"-t", "10:00", "-d", "5", "-n", "0"}, p("3861-852 The minimum number of nodes that may be reserved is 1.\n"), 1},
            {{"-n", "2", "-h", "node2"},
             p("3861-039 The -h option is not compatible with any of the following options: -n, -j, -f.\n") + kUsage, 1},
            {{"-h", "node2", "-j", "node1.1.0"},
             p("3861-039 The -j option is not compatible with any of the following options: -n, -h, -f.\n") + kUsage, 1},
            {{"-h", "all", "node2"}, kUsage, 1},
            {{"-h"}, p("3861-250 No hostlist was specified. A hostlist is required with the -h option.\n") + kUsage, 1},
            {{"-t", "10:00", "-d", "5", "-s", "YES", "-i", "No"},
             p("3861-875 The method for reserving nodes and the associated data must be specified using one of the "
               "following options: -j, -n, -h, -f.\n") + kUsage,
             1},
            {{"-s", "y"}, kUsage, 1},
            {{"-i"}, p("3861-872 The argument for the -i option is missing or missing a blank.\n") + kUsage, 1},
            {{"-U"}, p("3861-848 No userlist was specified. A userlist is required with the -U option.\n") + kUsage, 1},
            {{"-G"}, p("3861-848 No grouplist was specified. grouplist is required with the -G option.\n") + kUsage, 1},
            {{"-g", "-q"}, p("3861-848 No group was specified. group is required with the -g option.\n") + kUsage, 1},
            {{"-j"}, p("3861-848 No jobstep was specified. A jobstep is required with the -j option.\n") + kUsage, 1},
            {{"-f"},
             p("3861-848 No job_command_file was specified. A job_command_file is required with the -f option.\n") +
                 kUsage,
             1},
            {{"-t"}, p(kTimeDot) + kUsage, 1},
            {{"-t", "-d", "5"}, p(kTimeDot) + kUsage, 1},
            {{"-x"}, kUsage, 1},
            {{"now"}, kUsage, 1},
            {{"-?"}, kUsage, 0},
            {{"-q", "-?"}, kUsage, 0},
        });
}

// A reservation id with nothing to change prints the usage and still ends with status 0, unlike
// the other incomplete command lines. The missing id is only noticed after the options are read:
// "-t + 5" is complete in itself and then fails for want of -R.
TEST_F(ReservationOptionsTest, Vdchres) {
  auto p = [](const std::string& t) { return m("vdchres", t); };
  // A lone "+" or "-" after -h or -U counts as a list, so the message is about processing the
  // names and comes without the usage. With nothing at all after the option, the message asks for
  // the list and the usage follows.
  check("vdchres",
        {
            {{}, p("3861-869 Reservation ID is required.\n") + kUsage, 1},
            {{"-t", "+", "5"}, p("3861-869 Reservation ID is required.\n") + kUsage, 1},
            {{"-R", "x"}, kUsage, 0},
            {{"-q", "-R", "x"}, kUsage, 0},
            {{"-n", "2", "-f", "x"},
             p("3861-039 The -f option is not compatible with any of the following options: -n, -h, -j.\n") + kUsage, 1},
            {{"-j", "1.0", "-h", "all"},
             p("3861-039 The -h option is not compatible with any of the following options: -n, -j, -f.\n") + kUsage, 1},
            {{"-t"}, p(kTimePlain) + kUsage, 1},
            {{"-t", "-", "x"}, kUsage, 1},
            {{"-R"}, p("3861-848 No reservation was specified. reservation is required with the -R option.\n") + kUsage, 1},
            {{"-R", "-t"}, p("3861-848 No reservation was specified. reservation is required with the -R option.\n") + kUsage, 1},
            {{"-d"}, p("3861-872 The argument for the -d option is missing or missing a blank.\n") + kUsage, 1},
            {{"-d", "ten"}, kUsage, 1},
            {{"-n"}, p("3861-872 The argument for the -n option is missing or missing a blank.\n") + kUsage, 1},
            {{"-h"}, p("3861-250 No hostlist was specified. A hostlist is required with the -h option.\n") + kUsage, 1},
            {{"-h", "+"}, p("3861-262 Encountered one or more errors while processing the list of host names.\n"), 1},
            {{"-U"}, p("3861-848 No userlist was specified. userlist is required with the -U option.\n") + kUsage, 1},
            {{"-U", "-"}, p("3861-263 Encountered one or more errors while processing the list of user names.\n"), 1},
            {{"-G"}, p("3861-848 No grouplist was specified. grouplist is required with the -G option.\n") + kUsage, 1},
            {{"-j", "-x"}, p("3861-848 No jobstep was specified. jobstep is required with the -j option.\n") + kUsage, 1},
            {{"-f"},
             p("3861-848 No job_command_file was specified. job_command_file is required with the -f option.\n") + kUsage,
             1},
            {{"-s"}, p("3861-872 The argument for the -s option is missing or missing a blank.\n") + kUsage, 1},
            {{"-i", "maybe"}, kUsage, 1},
            {{"-u"}, p("3861-848 No user was specified. user is required with the -u option.\n") + kUsage, 1},
            {{"-g", "-R"}, p("3861-848 No group was specified. group is required with the -g option.\n") + kUsage, 1},
            {{"-w"}, kUsage, 1},
            {{"x"}, kUsage, 1},
            {{"-?"}, kUsage, 0},
        });
}

TEST_F(ReservationOptionsTest, Vdrmres) {
  auto p = [](const std::string& t) { return m("vdrmres", t); };
  // A second -R and the word "all" next to another id are both refused with the bare usage. -q
  // alone is no selection, so it ends like an empty command line.
  check("vdrmres",
        {
            {{}, kUsage, 1},
            {{"-q"}, kUsage, 1},
            {{"-R", "x", "-R", "y"}, kUsage, 1},
            {{"-R", "all", "node1.1"}, kUsage, 1},
            {{"-u"}, p("3861-848 No userlist was specified. userlist is required with the -u option.\n") + kUsage, 1},
            {{"-g", "-h"}, p("3861-848 No grouplist was specified. grouplist is required with the -g option.\n") + kUsage, 1},
            {{"-h"}, p("3861-250 No hostlist was specified. A hostlist is required with the -h option.\n") + kUsage, 1},
            {{"-R"},
             p("3861-848 No reservationlist was specified. reservationlist is required with the -R option.\n") + kUsage,
             1},
            {{"x"}, kUsage, 1},
            {{"-?"}, kUsage, 0},
        });
}

// Binding needs -R with an id and a list of steps, unbinding needs -r and a list of steps. Steps
// with neither option, or with both, end in the bare usage.
TEST_F(ReservationOptionsTest, Vdbind) {
  auto p = [](const std::string& t) { return m("vdbind", t); };
  const std::string noSteps =
      p("3861-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n");
  // In "-R -r" the second word is not taken as an id, so the run stops at the missing id and the
  // conflict between the two options is not what gets reported.
  check("vdbind",
        {
            {{}, kUsage, 1},
            {{"node1.1.0"}, kUsage, 1},
            {{"-r", "-R", "x", "s"}, kUsage, 1},
            {{"-R", "x"}, noSteps + kUsage, 1},
            {{"-r"}, noSteps + kUsage, 1},
            {{"-R", "-r"},
             p("3861-881 The ID of an existing reservation must be provided when binding job steps to a "
               "reservation.\n") + kUsage,
             1},
            {{"-R"},
             p("3861-881 The ID of an existing reservation must be provided when binding job steps to a "
               "reservation.\n") + kUsage,
             1},
            {{"-x", "1.0"}, kUsage, 1},
            {{"-?"}, kUsage, 0},
        });
}

// For -l with -r the message names the later option first, which is why the two orders have
// separate rows. The second of them also shows that "-long" is read as -l.
TEST_F(ReservationOptionsTest, Vdqres) {
  auto p = [](const std::string& t) { return m("vdqres", t); };
  // Times are checked for range and not only for shape: hour 25 and day 32 are refused. "-R a.b.c"
  // has a value of the wrong form, so it gets the list message without the usage, and "-?x" is
  // answered like -?.
  check("vdqres",
        {
            {{"-l", "-r"}, p("3861-038 The -r option and the -l option are not compatible.\n") + kUsage, 1},
            {{"-r", "-long"}, p("3861-038 The -l option and the -r option are not compatible.\n") + kUsage, 1},
            {{"-R", "x", "-b", "10:00"},
             p("3861-039 The -R option is not compatible with any of the following options: -u, -g, -h, -b, -e.\n") +
                 kUsage,
             1},
            {{"-u"}, p("3861-251 No userlist was specified. A userlist is required with the -u option.\n") + kUsage, 1},
            {{"-u", "-l"}, p("3861-251 No userlist was specified. A userlist is required with the -u option.\n") + kUsage, 1},
            {{"-g"}, p("3861-848 No grouplist was specified. grouplist is required with the -g option.\n") + kUsage, 1},
            {{"-h"}, p("3861-250 No hostlist was specified. A hostlist is required with the -h option.\n") + kUsage, 1},
            {{"-R"},
             p("3861-848 No reservationlist was specified. A reservationlist is required with the -R option.\n") + kUsage,
             1},
            {{"-b", "25:00"}, p(kTimePlain) + kUsage, 1},
            {{"-e"}, p(kTimePlain) + kUsage, 1},
            {{"-b", "12/31", "10:00", "-e", "12/32", "10:00"}, p(kTimePlain) + kUsage, 1},
            {{"-R", "a.b.c"}, p("3861-870 Encountered one or more errors while processing the list of reservation IDs.\n"), 1},
            {{"x"}, kUsage, 1},
            {{"-"}, kUsage, 1},
            {{"-z"}, kUsage, 1},
            {{"-?"}, kUsage, 0},
            {{"-?x"}, kUsage, 0},
        });
}

TEST_F(ReservationOptionsTest, HelpVersionAndTheStartUpOfEveryCommand) {
  // Each name is made a std::string, so the + and == below work on text and not on pointers.
  for (const std::string program : {"vdmkres", "vdchres", "vdrmres", "vdbind", "vdqres"}) {
    SCOPED_TRACE(program);
    CommandResult r = run(program, {"-H"});
    // The variable only has to exist; its value is not looked at. The temporary stream is closed
    // at the end of its statement, so the comparison below already reads the new file and passes
    // in an updating run.
    if (getenv("VD_UPDATE_GOLDEN") != nullptr) {
      std::ofstream(std::string(GOLDEN_DIR) + "/reservations/" + program + ".help") << r.out;
    }
    EXPECT_EQ(r.out, golden(program + ".help"));
    EXPECT_EQ(r.status, 0);
    // -v is answered in the option loop, wherever it stands.
    r = run(program, {program == "vdqres" ? "-s" : "-q", "-v"});
    // The version must appear although another option stands in front of -v.
    EXPECT_EQ(r.out, versionLine(program));
    EXPECT_EQ(r.status, 0);
    // ... and only once the configuration is read: the library's line on
    // the missing file, then 3861-023.
    std::string missing = cluster_.dir() + "/missing";
    // The path lies in the cluster's own directory and nothing here creates it. The same -v that
    // succeeded above now has to fail with status 1.
    r = run(program, {"-v"}, {"VANDL_CONFIG=" + missing});
    // The library's line has no program name in front, the command's own line has one.
    EXPECT_EQ(r.out, "Configuration file " + missing + " does not exist\n" +
                         m(program, "3861-023 Could not obtain configuration data.\n"));
    EXPECT_EQ(r.status, 1);
    // The two escaped bytes are the UTF-8 form of one accented letter, both above 127. They stand
    // in the value of -R, so the check covers option values too.
    r = run(program, {"-R", "caf\xc3\xa9"});
    EXPECT_EQ(r.out, m(program,
                       "3861-297 The arguments of this command contain characters not in the ASCII character set. "
                       "Exiting.\n"));
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
