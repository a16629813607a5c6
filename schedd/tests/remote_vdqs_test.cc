// Another cluster's step analysis in process: LmDaemon::vdqsProcess runs a
// stand-in vdq of BIN as the administrative user (test user 1), as a real
// child, and returns what it printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "schedd/tests/admin_program_test.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/config/program_names.h"
#include "vdapi/proc/process_manager.h"

namespace {

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class VdqsProcessTest : public schedd_test::AdminProgramTest {
 protected:
  std::string binDir() { return dir_ + "/bin"; }
  std::string programPath() override { return binDir() + "/vdq"; }
  std::string extraConfig() override { return "STREAM_TIMEOUT = 1\nBIN = " + binDir() + "\n"; }
  // The stand-in vdq: records its arguments and then the user it runs as,
  // then runs `body`.
  void writeVdq(const std::string& body, mode_t mode = 0755) {
    writeProgram("id -un >> '" + dir_ + "/argv'\n" + body, mode);
  }
  // vdqsProcess over `steps`; the output in *out.
  int run(const std::string& steps, std::string* out) {
    string list = steps.c_str(), cluster = "c2", output = "before:";
    int rc = daemon_->vdqsProcess(list, cluster, output);
    *out = output.c_str();
    return rc;
  }
};

// The run's edge cases: what vdq printed comes back whole, standard output
// before standard error, after whatever the caller had; vdq's own exit code
// does not fail the run; a vdq that cannot be run fails it with its text.
TEST_F(VdqsProcessTest, WhatVdqPrintsComesBackWholeAndAMissingVdqIsNamed) {
  const std::string big(20000, 'x');
  const struct {
    const char* what;
    const char* steps;
    std::string body;
    int rc;
    std::string output;
    const char* args;
  } kCases[] = {
      {"an empty list runs vdq -s alone", "", "echo analysed", 0, "before:analysed\n", "<-s>"},
      {"two steps and a job", "c2n3.1.0 c2n3.2.1 c2n1.7 ", "echo out; echo err >&2; echo out2", 0,
       "before:out\nout2\nerr\n", "<-s><c2n3.1.0><c2n3.2.1><c2n1.7>"},
      {"standard error alone", "c2n3.1.0", "echo only-err >&2", 0, "before:only-err\n", "<-s><c2n3.1.0>"},
      {"vdq's failure is its own", "c2n3.1.0", "echo 'not found'; exit 1", 0, "before:not found\n", "<-s><c2n3.1.0>"},
      {"past 8192 bytes", "c2n3.1.0", "printf '%s' " + big + "; printf '%s' " + big + " >&2", 0,
       "before:" + big + big, "<-s><c2n3.1.0>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    writeVdq(c.body);
    std::string out;
    EXPECT_EQ(run(c.steps, &out), c.rc) << out;
    EXPECT_EQ(out, c.output);
    // Run as the administrative user, no shell between.
    EXPECT_EQ(argv(), std::string(c.args) + vd_test::testUser(1).name + "\n");
  }

  unlink(programPath().c_str());
  std::string out;
  EXPECT_EQ(run("c2n3.1.0", &out), -1);
  EXPECT_TRUE(has(out, "before:3867-834 The Schedd cannot access the Vandrel vdq binary " + programPath() +
                           ". The vdq -s command failed for the remote node in cluster c2, errno=2 ["))
      << out;
  writeVdq("echo ran", 0744);
  EXPECT_EQ(run("c2n3.1.0", &out), -1);
  EXPECT_TRUE(has(out, "errno=13")) << out;
  EXPECT_EQ(argv(), "") << "vdq ran";
}

// Every word must be a step or job id; any other refuses the whole run
// before vdq starts, naming the word.
TEST_F(VdqsProcessTest, AWordThatIsNoStepOrJobIdIsRefusedBeforeVdqRuns) {
  writeVdq("echo ran");
  for (const char* good : {"c2n3.1", "c2n3.1.0", "c2n3.example.org.12.3", "node_1.4", "a-b.5.6"}) {
    SCOPED_TRACE(good);
    std::string out;
    EXPECT_EQ(run(std::string(good) + " ", &out), 0) << out;
    EXPECT_EQ(out, "before:ran\n");
  }
  for (const char* bad : {"-x", "-h", "c2n1.1;id", "c2n3", "c2n3.x", ".1", "-c2n3.1", "$(id).1", "c2n3.1.",
                          "c2n3.1|sh", "c2n3.1'"}) {
    SCOPED_TRACE(bad);
    std::ofstream(dir_ + "/argv", std::ios::trunc).close();
    std::string out;
    EXPECT_EQ(run(std::string("c2n3.1.0 ") + bad, &out), 22);
    EXPECT_EQ(out, std::string("before:vdq: 3867-833 The ArgList creation returned the error 22 while creating the "
                               "argument list to process the remote vdq command: ") +
                       bad + ". The vdq -s command failed for the remote node in cluster c2.\n");
    EXPECT_EQ(argv(), "") << "vdq ran";
  }
}

// The run is bounded: a vdq that does not end is killed at twice
// STREAM_TIMEOUT and what it printed comes back with a line naming the
// bound; an output past 8 MiB is cut with a last line saying so, while vdq
// still runs to its end.
TEST_F(VdqsProcessTest, AHungVdqIsKilledAtTheBoundAndAHugeOutputIsCut) {
  writeVdq("echo partial; exec sleep 60");
  auto before = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(run("c2n3.1.0", &out), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_EQ(out, "before:partial\nvdq: the analysis did not end within 2 seconds and was stopped.\n");

  // 9 MiB of lines, then a last word on standard error.
  writeVdq("head -c 9437184 /dev/zero | tr '\\0' 'y'; echo done >&2");
  EXPECT_EQ(run("c2n3.1.0", &out), 0);
  const size_t limit = LmDaemon::kAnalysisOutputLimit;
  ASSERT_GT(out.size(), limit);
  EXPECT_EQ(out.substr(0, 7), "before:");
  EXPECT_EQ(out.find_first_not_of('y', 7), 7 + limit);
  EXPECT_EQ(out.substr(7 + limit), "vdq: the output was cut after 8388608 bytes; 1048581 bytes more were not kept.\n");
}

}  // namespace
