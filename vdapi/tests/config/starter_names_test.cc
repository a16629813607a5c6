// The names a machine daemon and its starters share, and the one reading
// of ENFORCE_RESOURCE_USAGE.
#include <gtest/gtest.h>

#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/config/resource_enforcement.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/proc/starter_paths.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Checks the names built for a step and its status files, and how ENFORCE_RESOURCE_USAGE is read.
// The step id comes from the job and step objects alone, while the paths and the switch depend on
// the configuration loaded last, so those tests call config() first.
class StarterNamesTest : public vd_test::ConfigDir {};

TEST_F(StarterNamesTest, StarterStepIdIsShortHostJobAndStep) {
  struct Case {
    const char* host;
    int job;
    int step;
    const char* id;
  } const kCases[] = {
      {"node1.example.com", 45, 0, "node1.45.0"},
      {"node1", 7, 3, "node1.7.3"},
  };
  // The host is cut at its first dot, so node1.example.com with job 45 and step 0 gives
  // node1.45.0; a host without a dot stays whole.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.id);
    Job job;
    job.setScheddHost(c.host);
    job.setNumber(c.job);
    Step step;
    step.setNumber(c.step);
    EXPECT_EQ(std::string(vd::starterStepId(job, step).c_str()), c.id);
  }
}

TEST_F(StarterNamesTest, StatusFilesLiveUnderSpool) {
  ASSERT_EQ(config(configFor("", "SPOOL = /var/spool/vd\n").c_str(), 0), 0);
  EXPECT_STREQ(vd::starterStatusDir().c_str(), "/var/spool/vd/starter_status");
  // The id is used as the file name unchanged, domain included. The final status goes beside it
  // under the same name plus ".final".
  EXPECT_STREQ(vd::starterStatusPath("node1.example.com.45.0").c_str(),
               "/var/spool/vd/starter_status/node1.example.com.45.0");
  EXPECT_STREQ(vd::starterFinalStatusPath("node1.example.com.45.0").c_str(),
               "/var/spool/vd/starter_status/node1.example.com.45.0.final");
}

TEST_F(StarterNamesTest, EnforceResourceUsageIsOneBoolean) {
  struct Case {
    const char* line;
    bool on;
  } const kCases[] = {
      {"", false},
      {"ENFORCE_RESOURCE_USAGE = true\n", true},
      {"ENFORCE_RESOURCE_USAGE = YES\n", true},
      {"ENFORCE_RESOURCE_USAGE = 1\n", true},
      {"ENFORCE_RESOURCE_USAGE = false\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    // Each row loads a fresh configuration, so the empty row really tests the default and not a
    // value left from before.
    ASSERT_EQ(config(configFor("", c.line).c_str(), 0), 0);
    EXPECT_EQ(vd::enforceResourceUsage(), c.on);
  }
  // The key is one boolean: a list of resource names is a malformed value.
  VdError* refused = nullptr;
  // config() throws a pointer, so the handler catches VdError* and the test must delete it. A null
  // pointer afterwards means that nothing was thrown.
  try {
    config(configFor("", "ENFORCE_RESOURCE_USAGE = ConsumableMemory\n").c_str(), 0);
  } catch (VdError* e) {
    refused = e;
  }
  ASSERT_NE(refused, nullptr);
  EXPECT_NE(std::string(refused->text()).find("ENFORCE_RESOURCE_USAGE"), std::string::npos);
  delete refused;
}

}  // namespace
