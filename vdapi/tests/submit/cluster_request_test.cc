// VD_CLUSTER_LIST read into the job's cluster request, case by case.
#include "vdapi/submit/cluster_request.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// The local cluster is c1, so it is the submitting cluster in each record made, and naming it asks
// for nothing remote. c2 and c3 are the remote choices.
const char kMulticluster[] =
    "node1: type = machine\n"
    "node2: type = machine\n"
    "c1: type = cluster\n"
    "    local = true\n"
    "    outbound_hosts = node1\n"
    "    inbound_hosts = node1\n"
    "c2: type = cluster\n"
    "    inbound_hosts = node2\n"
    "c3: type = cluster\n"
    "    inbound_hosts = node2\n";

struct Case {
  const char* name;
  const char* list;
  // Decides whether the word any is accepted: the same list passes with 1 and is refused with 0.
  int fromSubmit;
  int rc;
  bool remote;            // a record is made
  const char* requested;  // its requested cluster
  // 1 when the choice among clusters is left open, by several names or by any; 0 when one remote
  // cluster is named.
  int metric;
  int count;              // requested clusters
  const char* errorHas;
};

// The base fixture's SetUp runs first, then the multicluster configuration is loaded, so each case
// starts from the same three clusters.
class ClusterRequestTest : public vd_test::ConfigDir, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    ASSERT_EQ(config(configFor(kMulticluster, "").c_str(), 0), 0);
  }
};

// Refused lists must give an error and no record. Accepted ones give no error, and a record only
// when a remote cluster is asked for.
TEST_P(ClusterRequestTest, Reads) {
  const Case& c = GetParam();
  ClusterInfo* info = nullptr;
  VdError* err = nullptr;
  EXPECT_EQ(vd::clusterRequest(c.list, c.fromSubmit, string("vdtest1"), &info, &err), c.rc);
  // The caller owns both results. They are taken over before any check that can return early, so
  // no path leaks them; info stays usable as a plain pointer.
  std::unique_ptr<ClusterInfo> owned(info);
  std::unique_ptr<VdError> error(err);
  if (c.rc != 0) {
    ASSERT_TRUE(error);
    EXPECT_NE(std::string(error->text()).find(c.errorHas), std::string::npos) << error->text();
    EXPECT_EQ(info, nullptr);
    return;
  }
  EXPECT_FALSE(error);
  // Stops here on a mismatch; a null info that was expected is a pass and ends the case on the
  // next line.
  ASSERT_EQ(info != nullptr, c.remote);
  if (!info) return;
  EXPECT_STREQ(info->requestedCluster().c_str(), c.requested);
  EXPECT_EQ(info->metricRequest(), c.metric);
  EXPECT_EQ(info->requestedClusters().size(), c.count);
  EXPECT_STREQ(info->submittingCluster().c_str(), "c1");
  EXPECT_STREQ(info->submittingUser().c_str(), "vdtest1");
}

// A list can succeed without a record: "c1 " returns 0 and leaves info null. "c2 c3 " gives metric
// 1 and count 2, while "any " gives metric 1 and count 0, since it names no cluster.
INSTANTIATE_TEST_SUITE_P(
    Lists, ClusterRequestTest,
    ::testing::Values(Case{"Unset", nullptr, 1, 0, false, "", 0, 0, ""},
                      Case{"Blank", "  ", 1, 0, false, "", 0, 0, ""},
                      Case{"OneRemote", "c2 ", 1, 0, true, "c2", 0, 1, ""},
                      Case{"OptionWordAmongNames", "c2 -q ", 1, -1, false, "", 0, 0, "\"-q\" is not a cluster name"},
                      Case{"ThisCluster", "c1 ", 1, 0, false, "", 0, 0, ""},
                      Case{"SeveralForTheMetric", "c2 c3 ", 1, 0, true, "", 1, 2, ""},
                      Case{"AnyFromVdsubmit", "any ", 1, 0, true, "", 1, 0, ""},
                      Case{"AnyElsewhere", "any ", 0, -1, false, "", 0, 0, "only from vdsubmit"},
                      Case{"AnyWithNames", "any c2 ", 1, -1, false, "", 0, 0, "cannot be combined"},
                      Case{"UnknownCluster", "c2 nowhere ", 1, -1, false, "", 0, 0, "nowhere is not defined"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class NoMulticlusterTest : public vd_test::ConfigDir {};

TEST_F(NoMulticlusterTest, AnyListIsRefused) {
  ASSERT_EQ(config(configFor("node1: type = machine\n", "").c_str(), 0), 0);
  ClusterInfo* info = nullptr;
  VdError* err = nullptr;
  EXPECT_EQ(vd::clusterRequest("", 1, string("vdtest1"), &info, &err), 0);
  EXPECT_EQ(info, nullptr);
  // With only a machine configured, c2 is refused because there is no multicluster, not as an
  // undefined name.
  EXPECT_EQ(vd::clusterRequest("c2 ", 1, string("vdtest1"), &info, &err), -1);
  // Must be fatal, as the next line reads the error's text.
  ASSERT_NE(err, nullptr);
  EXPECT_NE(std::string(err->text()).find("not part of a multicluster"), std::string::npos);
  delete err;
}

}  // namespace
