// A parsed job checked against a configuration (vdparseV) and the class's
// checkpoint directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "jcf_test_support.h"
#include "vdapi/parse/vdparse.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Parses job command files and hands the jobs to vdparseV, which refuses a class or group that the
// loaded configuration does not hold. SetUp writes and loads that configuration before a test body
// runs, since the lookups are made against it. The tests also check which checkpoint directory a
// step without one of its own receives, and what a lookup by class name returns.
class JcfConfig : public vd_test::ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    std::string path = configFor(
        "node1: type = machine\n"
        "default: type = class\n"
        "  ckpt_dir = /ckpt/default\n"
        "long: type = class\n"
        "  ckpt_dir = /ckpt/long\n"
        "short: type = class\n"
        "chem: type = group\n",
        "");
    // A fatal failure here makes gtest skip the test body, so no test runs against a configuration
    // that did not load.
    ASSERT_EQ(config(path.c_str(), 0), 0);
  }

  vd_test::Parsed parse(const std::string& text) { return vd_test::parseText(files_, text); }

  vd_test::TempDir files_;
};

TEST_F(JcfConfig, ClassAndGroupMustBeConfigured) {
  vd_test::Parsed p = parse(
      "# @ class = long\n# @ group = chem\n# @ checkpoint = yes\n# @ queue\n"
      "# @ class = short\n# @ queue\n");
  ASSERT_EQ(p.error, "");
  VdError* err = nullptr;
  EXPECT_EQ(vdparseV(p.job.get(), nullptr, &err, 0), 0);
  EXPECT_EQ(err, nullptr);
  // A checkpointing step without a directory takes its class's; short
  // has none of its own, so the default class stanza's.
  EXPECT_STREQ(p.step(0)->stepVars().ckptDir().c_str(), "/ckpt/long");
  EXPECT_STREQ(p.step(1)->stepVars().ckptDir().c_str(), "/ckpt/default");

  vd_test::Parsed bad = parse("# @ queue\n# @ class = huge\n# @ step_name = big\n# @ queue\n");
  ASSERT_EQ(bad.error, "");
  EXPECT_EQ(vdparseV(bad.job.get(), nullptr, &err, 0), -1);
  ASSERT_NE(err, nullptr);
  EXPECT_STREQ(err->text(), "vdparse: 3861-718 The class huge of the job step big is not configured.\n");
  delete err;
  vd_test::Parsed group = parse("# @ group = bio\n# @ queue\n");
  // The pointer still holds the address of the error just deleted, so without this reset the null
  // check below would pass even if vdparseV set nothing.
  err = nullptr;
  EXPECT_EQ(vdparseV(group.job.get(), nullptr, &err, 0), -1);
  ASSERT_NE(err, nullptr);
  // This step has no step_name, so the message names it by its number.
  EXPECT_NE(std::string(err->text()).find("The group bio of the job step 0"), std::string::npos);
  delete err;
}

TEST_F(JcfConfig, ClassCheckpointDirectory) {
  char* dir = parse_get_class_ckpt_dir("long");
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir, "/ckpt/long");
  free(dir);
  // A class that is not configured gets the default stanza's directory, while a null name gets no
  // string at all.
  dir = parse_get_class_ckpt_dir("unknown");
  ASSERT_NE(dir, nullptr);
  EXPECT_STREQ(dir, "/ckpt/default");
  free(dir);
  EXPECT_EQ(parse_get_class_ckpt_dir(nullptr), nullptr);
}

}  // namespace
