// vdstatus's bad input as a table of argument lists, each with its output
// and status: every option pair the conflict rules refuse (in the order
// they are refused), the orders they accept, missing and bad words, the
// start-up failures and the options that answer without a configuration.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/tests/vdstatus_fixture.h"

namespace vd_test {
namespace {

const char kUsage[] =
    "vdstatus: Usage: vdstatus [-?] [-H] [-v] [-R] [-F] [-M] [-l] [-C] [-b] [-B {base_partition_list | all}] "
    "[-P {partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] "
    "[-h hostlist | hostlist]\n";

// The words an option takes in these rows.
std::vector<std::string> optionWords(char option) {
  switch (option) {
    case 'f':
    case 'r':
      return {std::string("-") + option, "%n"};
    case 'B':
    case 'P':
      return {std::string("-") + option, "all"};
    case 'h':
      return {"-h", "node2"};
    default:
      return {std::string("-") + option};
  }
}

// The conflict rules as the command's documentation gives them: an option,
// the options read before it that refuse it, and the list its message
// names (the -a row refuses an earlier -l too).
const struct {
  char option;
  const char* refusedAfter;
  const char* listText;
} kRules[] = {
    {'l', "frRFMCBP", "-B, -C, -F, -M, -P, -R, -f, -r"},
    {'a', "frRFMCbBPl", "-B, -C, -F, -M, -P, -R, -b, -f, -r"},
    {'f', "FrlaRMCbBP", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
    {'r', "FflRMCbBP", "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
    {'R', "frlaFMCbBP", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
    {'M', "frlaFCbBP", "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
    {'F', "frlaRMCbBP", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
    {'C', "FflRMbBP", "-B, -F, -M, -P, -R, -b, -f, -l"},
    {'b', "RFMaCBPfrh", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
    {'B', "RFMaCbPfrhl", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
    {'P', "RFMaCbBfrhl", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
    {'h', "bBP", "-b, -B, -P"},
};

class VdstatusOptionsTest : public VdstatusFixture {};

TEST_F(VdstatusOptionsTest, EveryRefusedOrderGivesTheMessageAndTheUsage) {
  startCluster();
  int pairs = 0;
  for (const auto& rule : kRules) {
    for (const char* before = rule.refusedAfter; *before; ++before) {
      std::vector<std::string> args = optionWords(*before);
      for (const std::string& w : optionWords(rule.option)) args.push_back(w);
      std::string line = args[0];
      for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
      SCOPED_TRACE(line);
      CommandSpec s = asTestUser(0, args, work_.path());
      CommandResult r = runCommand(*cluster_, 1, kVdstatus, s, kVdstatusRunSeconds);
      EXPECT_EQ(r.out, std::string("vdstatus: 3861-039 The -") + rule.option +
                           " option is not compatible with any of the following options: " + rule.listText + ".\n" +
                           kUsage);
      EXPECT_EQ(r.status, 1);
      ++pairs;
    }
  }
  EXPECT_EQ(pairs, 109);
}

TEST_F(VdstatusOptionsTest, OrdersAcceptedOneWayAndBadWords) {
  startCluster();
  startdReport(2, "StartdState = Idle\nArch = x86_64\nOpsys = Linux\n");
  const struct {
    std::vector<std::string> args;
    std::string out;  // the whole standard output, or with `part` a piece of it
    bool part;
    int status;
  } kCases[] = {
      // Accepted in this order; the mode is the last one read's.
      {{"-a", "-l"}, "Name                = node2\n", true, 0},
      {{"-a", "-C"}, "vdstatus: No multicluster environment found.\n", false, 0},
      {{"-r", "%n", "-C"}, "vdstatus: No multicluster environment found.\n", false, 0},
      {{"-R", "-M"}, "vdstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", false, 0},
      {{"-a", "-r", "%n"}, "node2\n", false, 0},
      {{"-b", "-l"}, "vdstatus: 3861-305 Support for Sky Loom is not enabled.\n", false, 0},
      {{"-l", "-b"}, "vdstatus: 3861-305 Support for Sky Loom is not enabled.\n", false, 0},
      {{"-Dfoo", "-h", "node2"}, "node2                     Down      0   0 Idle", true, 0},
      {{"-h", "-f", "%n"}, "The following 3 machines are marked absent", true, 0},  // an empty host list is none
      // Missing and bad words.
      {{"-B"},
       std::string("vdstatus: 3861-848 No base partition list was specified. A base partition list is required with the "
                   "-B option.\n") + kUsage,
       false, 1},
      {{"-P", "-l"},
       std::string("vdstatus: 3861-848 No partition list was specified. A partition list is required with the -P "
                   "option.\n") + kUsage,
       false, 1},
      {{"-f", "%n", "%n"},
       std::string("vdstatus: 3861-293 A duplicate category associated with -f or -r option has been specified.\n") +
           kUsage,
       false, 1},
      {{"-f", "%x"},
       std::string("vdstatus: 3861-296 An invalid category associated with -f or -r option has been specified.\n") +
           kUsage,
       false, 1},
      {{"-f", "n"},
       std::string("vdstatus: 3861-296 An invalid category associated with -f or -r option has been specified.\n") +
           kUsage,
       false, 1},
      {{"-r"}, kUsage, false, 1},
      {{"node2", "-l", "node3"}, kUsage, false, 1},
      {{"-h", "node2", "-l", "node3"}, kUsage, false, 1},
      {{"-t"}, kUsage, false, 1},
      {{"-F", "-h", "node2"},
       std::string("vdstatus: 3861-299 If -F option is specified then a host list can not be specified.\n") + kUsage,
       false, 1},
      {{"-X", "all"}, "vdstatus: No multicluster environment found.\n", false, 0},
      {{"-l", "n\xc3\xb6" "de2"},
       "vdstatus: 3861-297 The arguments of this command contain characters not in the ASCII character set. "
       "Exiting.\n",
       false, 1},
  };
  for (const auto& c : kCases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    CommandResult r = run(c.args);
    if (c.part) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
  }
  // 33 category words cannot all be new: refused, each repeat said.
  std::vector<std::string> many = {"-f"};
  for (int i = 0; i < 33; ++i) many.push_back(i % 2 ? "%n" : "%r");
  CommandResult r = run(many);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("3861-293"), std::string::npos);
  EXPECT_NE(r.out.find(kUsage), std::string::npos);
}

// Without a configuration, with the central manager down and with munged
// stopped: each stops with status 1 and its one message; -v, -? and -H
// answer before any configuration is read.
TEST_F(VdstatusOptionsTest, StartUpFailuresAndTheAnswersWithoutAConfiguration) {
  startCluster("", "", {}, 0);
  std::vector<std::string> noConfig = {"VANDL_CONFIG=" + work_.path() + "/nosuch"};
  CommandResult r = run({}, noConfig);
  EXPECT_EQ(r.out, "vdstatus: 3861-023 Could not obtain configuration data.\n");
  EXPECT_EQ(r.status, 1);
  for (const char* early : {"-v", "-?", "-H"}) {
    SCOPED_TRACE(early);
    r = run({early}, noConfig);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind(std::string(early) == "-v" ? "vdstatus " : "vdstatus: Usage: vdstatus", 0), 0u) << r.out;
  }
  r = run({});
  EXPECT_EQ(r.out,
            "vdstatus: 3861-301 An error occurred while receiving data from the Vandl_negotiator daemon on host "
            "node1.\nCannot reach node1: cannot connect to node1 port 9614: Connection refused.\n");
  EXPECT_EQ(r.status, 1);
  r = run({}, {"MUNGE_SOCKET=" + work_.path() + "/no-munged"});
  EXPECT_EQ(r.out.rfind("vdstatus: Cannot reach the munge daemon", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace vd_test
