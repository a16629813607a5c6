// The job control commands' shared readers in process: the selection of
// vdcancel and vdhold, the -X name and the answer report. Each row runs in
// a child, since every error ends the run.
#include "commands/support/job_selection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/support/answer_report.h"
#include "commands/support/cluster_name.h"
#include "commands/support/command_frame.h"
#include "commands/tests/child_output.h"
#include "tests/support/test_users.h"
#include "vdapi/base/hosts.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

namespace {

// An argument vector that owns its words, NULL-terminated, with a program
// name first.
struct Args {
  explicit Args(std::vector<std::string> w) : words(std::move(w)) {
    words.insert(words.begin(), "vdtest");
    for (auto& s : words) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(words.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

void usage() { dprintfx(D_ALWAYS | D_NOHEADER, "usage\n"); }
void help() { dprintfx(D_ALWAYS | D_NOHEADER, "help\n"); }

std::string listText(char** list) {
  if (list == nullptr) return "-";
  std::string text = "[";
  for (char** w = list; *w; ++w) text += std::string(w == list ? "" : " ") + *w;
  return text + "]";
}

// A host name as the host list reader completes it.
std::string host(const char* name) {
  string s(name);
  adjustHostName(s);
  return s.c_str();
}

// What readJobSelection made of `words`, one line, or what it printed.
vd_test::ChildResult select(const vd::SelectionRules& rules, const std::vector<std::string>& words, uid_t uid = 0) {
  return vd_test::runInChild([&] {
    if (uid != 0 && setuid(uid) != 0) _exit(126);
    Args args(words);
    vd::CommandFrame frame("vdtest", vd::kWithQuiet);
    frame.earlyOptions(args.argc(), args.argv(), usage, help);
    OfficialHostname = "node1";
    vd::JobSelection s;
    vd::readJobSelection(frame, rules, args.argv(), &s);
    dprintfx(D_ALWAYS | D_NOHEADER, "users %s hosts %s steps %s jobs %s forced %d hold %d quiet %d cluster %s\n",
             listText(s.users).c_str(), listText(s.hosts).c_str(), listText(s.ids.steps).c_str(),
             listText(s.ids.jobs).c_str(), s.forced ? 1 : 0, s.holdType, s.quiet ? 1 : 0,
             s.remote ? s.cluster.c_str() : "-");
    frame.finish(0);
  });
}

vd::SelectionRules cancelRules() {
  vd::SelectionRules r;
  r.forcedOption = true;
  r.hostlistMissing = "hostlist missing";
  return r;
}

vd::SelectionRules holdRules() {
  vd::SelectionRules r;
  r.holdOptions = true;
  r.passEmptyLists = true;
  r.defaultUserList = false;
  r.hostlistMissing = "hostlist absent";
  return r;
}

struct Case {
  std::vector<std::string> words;
  std::string output;
  int status;
};

void runTable(const vd::SelectionRules& rules, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.words) line += w + " ";
    SCOPED_TRACE(line);
    vd_test::ChildResult r = select(rules, c.words);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.status, c.status);
  }
}

const std::string kNode1 = host("node1");

std::string selected(const std::string& users, const std::string& hosts, const std::string& rest = "") {
  return "users " + users + " hosts " + hosts + (rest.empty() ? " steps - jobs - forced 0 hold 0 quiet 0 cluster -" : rest) +
         "\n";
}

TEST(JobSelection, CancelWords) {
  const std::string k5_4 = "vdtest: 3861-282 A userlist, hostlist or joblist must be specified.\nusage\n";
  const std::string k1_13 = "vdtest: 3861-019 Job ids must not be specified when host or user names are also specified.\n";
  const std::string k5_6 = "vdtest: 3861-284 The cluster must be provided for -X for this command.\nusage\n";
  runTable(cancelRules(), {
      // The defaults: the invoker's own jobs, on this machine.
      {{"-u", "vdtest2"}, selected("[vdtest2]", "[" + kNode1 + "]"), 0},
      {{"-h", "nodeA"}, selected("[root]", "[" + host("nodeA") + "]"), 0},
      // An empty list counts as not given; so does one at the end.
      {{"-u", "-h", "node2"}, selected("[root]", "[" + host("node2") + "]"), 0},
      {{"-u", "-q"}, "usage\n", 1},
      {{"-h"}, "usage\n", 1},
      {{"-q"}, k5_4, 1},
      // -f and -h fill one host list: the later wins, the request stays forced.
      {{"-f", "node2", "-h", "node3"},
       "users [root] hosts [" + host("node3") + "] steps - jobs - forced 1 hold 0 quiet 0 cluster -\n", 0},
      {{"-h", "node3", "-f", "node2", "-q"},
       "users [root] hosts [" + host("node2") + "] steps - jobs - forced 1 hold 0 quiet 1 cluster -\n", 0},
      {{"-u", "a", "b", "-u", "c"}, selected("[c]", "[" + kNode1 + "]"), 0},
      // Job ids: to the end of the line, after no list option.
      {{"-q", "node1.3", "node1.4.0"}, "users - hosts - steps [node1.4.0] jobs [node1.3] forced 0 hold 0 quiet 1 cluster -\n", 0},
      {{"-u", "vdtest2", "-q", "12"}, k1_13, 1},
      {{"-f", "node2", "-q", "12"}, k1_13, 1},
      {{"node1.3", "-q"},
       "vdtest: 3861-232 The format of character string specified \"-q\" is not valid for a Vandrel job or job step.\n",
       1},
      // -X and its checks.
      {{"-X"}, k5_6, 1},
      {{"-X", "-q", "node1.3"}, k5_6, 1},
      {{"-X", "all", "node1.3"}, "vdtest: The reserved word \"all\" is not a valid value for -X for this command.\nusage\n", 1},
      {{"-X", "any", "node1.3"}, "vdtest: The reserved word \"any\" is not a valid value for -X for this command.\nusage\n", 1},
      {{"-X", "ALL", "node1.3"}, "users - hosts - steps [] jobs [node1.3] forced 0 hold 0 quiet 0 cluster ALL\n", 0},
      {{"-X", "c2", "-u", "bob"}, "vdtest: hostlist missing\nusage\n", 1},
      {{"-X", "c2", "-u", "bob", "-h", "n2"},
       "users [bob] hosts [" + host("n2") + "] steps - jobs - forced 0 hold 0 quiet 0 cluster c2\n", 0},
      // Options of other commands, and the early ones anywhere.
      {{"-s", "node1.3"}, "usage\n", 1},
      {{"-q", "-?"}, "usage\n", 0},
      {{"-q", "-Hx"}, "help\n", 0},
  });
}

TEST(JobSelection, HoldWords) {
  runTable(holdRules(), {
      // No user list is sent without -u; an empty one is passed on.
      {{"-h", "nodeA"}, selected("-", "[" + host("nodeA") + "]"), 0},
      {{"-u", "-q"}, "users [] hosts [" + kNode1 + "] steps - jobs - forced 0 hold 0 quiet 1 cluster -\n", 0},
      {{"-u"}, selected("-", "[" + kNode1 + "]"), 0},
      {{"-u", "-h"}, "users [] hosts [" + kNode1 + "] steps - jobs - forced 0 hold 0 quiet 0 cluster -\n", 0},
      // The last of -s and -r wins; -s is checked when it is read.
      {{"-s", "-r", "node1.3"}, "users - hosts - steps [] jobs [node1.3] forced 0 hold 2 quiet 0 cluster -\n", 0},
      {{"-r", "-s", "node1.3"}, "users - hosts - steps [] jobs [node1.3] forced 0 hold 1 quiet 0 cluster -\n", 0},
      {{"-X", "c2", "-u", "-q"}, "vdtest: hostlist absent\nusage\n", 1},
      {{"-f", "node2"}, "usage\n", 1},
  });
}

class JobSelectionUsers : public vd_test::TestUsersTest {};

TEST_F(JobSelectionUsers, SystemHoldAndPasswordEntryChecks) {
  const uid_t vdtest1 = vd_test::testUser(0).uid;
  vd_test::ChildResult r = select(holdRules(), {"-r", "-s", "node1.3"}, vdtest1);
  EXPECT_EQ(r.output, "vdtest: 3861-229 Only a Vandrel administrator is permitted to use the -s option of this command.\n");
  EXPECT_EQ(r.status, 1);
  r = select(holdRules(), {"-r", "node1.3"}, vdtest1);
  EXPECT_EQ(r.status, 0) << r.output;
  // A uid without a password entry: no default user, no request.
  for (const vd::SelectionRules& rules : {cancelRules(), holdRules()}) {
    r = select(rules, {"-h", "node1"}, 54321);
    EXPECT_EQ(r.output, "vdtest: 3861-230 Can not find password entry for user 54321\n");
    EXPECT_EQ(r.status, 1);
  }
}

// readClusterName on its own, as vdprio uses it.
TEST(ClusterName, TakesOneNameAndLeavesThePointerBehindIt) {
  vd_test::ChildResult r = vd_test::runInChild([] {
    Args args({"-X", "c2", "rest"});
    vd::CommandFrame frame("vdtest", vd::kWithQuiet);
    frame.earlyOptions(args.argc(), args.argv(), usage, help);
    char** at = args.argv() + 2;
    std::string name = vd::readClusterName(frame, &at);
    dprintfx(D_ALWAYS | D_NOHEADER, "%s then %s\n", name.c_str(), *at);
    frame.finish(0);
  });
  EXPECT_EQ(r.output, "c2 then rest\n");
  EXPECT_EQ(r.status, 0);
}

void sent(vd::CommandFrame& f) { dprintfx(D_ALWAYS | D_NOHEADER, "%s: sent\n", f.program()); }
void notSent(vd::CommandFrame& f) { dprintfx(D_ALWAYS | D_NOHEADER, "%s: not sent\n", f.program()); }
void refused(vd::CommandFrame& f) { dprintfx(D_ALWAYS | D_NOHEADER, "%s: refused\n", f.program()); }

TEST(AnswerReport, EachAnswerWithAndWithoutQuiet) {
  struct Row {
    int answer;
    bool quiet;
    bool withRefusal;
    const char* report;  // the library's kept report, or null
    std::string output;
    int status;
  };
  const Row rows[] = {
      {1, false, true, nullptr, "vdtest: sent\n", 0},
      {1, true, true, nullptr, "", 0},
      {-1, false, true, nullptr, "vdtest: refused\nvdtest: not sent\n", 1},
      {-1, true, true, nullptr, "vdtest: refused\n", 1},
      // Without a refusal of its own, -1 is one more "not sent".
      {-1, false, false, "remote texts\n", "remote texts\nvdtest: not sent\n", 1},
      {0, false, true, nullptr, "vdtest: not sent\n", 1},
      {0, true, true, nullptr, "", 1},
      // The library's reason is a failure: printed under -q too.
      {0, false, true, "Cannot reach node1: refused.\n", "Cannot reach node1: refused.\nvdtest: not sent\n", 1},
      {0, true, true, "Cannot reach node1: refused.\n", "Cannot reach node1: refused.\n", 1},
      {7, false, true, nullptr, "vdtest: not sent\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.answer) + (row.quiet ? " -q" : "") + (row.report ? " report" : ""));
    vd_test::ChildResult r = vd_test::runInChild([&] {
      Args args({"x"});
      vd::CommandFrame frame("vdtest", vd::kWithQuiet);
      frame.earlyOptions(args.argc(), args.argv(), usage, help);
      vd::setLastReport(row.report ? new VdError(1, D_ALWAYS | D_NOHEADER, "%s", row.report) : nullptr);
      vd::reportAnswer(frame, row.answer, row.quiet, {sent, notSent, row.withRefusal ? refused : nullptr});
    });
    EXPECT_EQ(r.output, row.output);
    EXPECT_EQ(r.status, row.status);
  }
}

}  // namespace
