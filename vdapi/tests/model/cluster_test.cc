// The cluster's scheduling settings: scheduler type names and numbers, the
// SYSPRIO threshold, and the floating resources with malformed words left
// out.
#include <gtest/gtest.h>

#include <climits>

#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/cluster_resource.h"

namespace {

// Builds a cluster whose settings hold at most one key. A null key leaves the table empty, which
// is how the tests see the defaults. The caller deletes the result.
VdCluster* clusterWith(const char* key, const char* value) {
  auto* c = new VdCluster(string("main"), 1);
  vd::KeyTable keys;
  if (key) keys.set(key, string(value), 1);
  c->setValues(keys);
  return c;
}

TEST(Cluster, SchedulerTypes) {
  const struct {
    const char* text;
    int type;
    const char* name;
  } kCases[] = {{"GANG", 0, "GANG"},   {"backfill", 1, "BACKFILL"},     {"API", 2, "API"},
                {"VD_DEFAULT", 3, "VD_DEFAULT"}, {"fifo", 3, "VD_DEFAULT"}, {nullptr, 3, "VD_DEFAULT"}};
  // Lower-case "backfill" is recognised, so case does not matter. An unknown word such as "fifo"
  // and a missing key both end as type 3.
  for (const auto& c : kCases) {
    VdCluster* cluster = clusterWith(c.text ? "SCHEDULER_TYPE" : nullptr, c.text ? c.text : "");
    EXPECT_EQ(cluster->schedulerType(), c.type) << (c.text ? c.text : "unset");
    EXPECT_STREQ(VdCluster::schedulerTypeName(cluster->schedulerType()), c.name);
    delete cluster;
  }
  EXPECT_STREQ(VdCluster::schedulerTypeName(-1), "VD_DEFAULT");
  VdCluster* none = clusterWith(nullptr, "");
  // With no key set the threshold is the lowest int, so no priority value can lie below it.
  EXPECT_EQ(none->sysprioThreshold(), INT_MIN);
  delete none;
}

TEST(Cluster, FloatingResourcesSkipMalformedWords) {
  VdCluster* c = clusterWith("FLOATING_RESOURCES",
                             "ok(1) (5) empty() suffix(1x) neg(-1) huge(99999999999999999999) nobrace max(18446744073709551615)");
  // Only "ok" and "max" remain. The others lack a name, a number or the brackets, have a trailing
  // letter or a minus sign, or exceed 64 bits; each is dropped without affecting its neighbours.
  ASSERT_EQ(c->floatingResourceCount(), 2);
  EXPECT_STREQ(c->floatingResource(0)->name().c_str(), "ok");
  EXPECT_EQ(c->floatingResource(0)->total(), 1u);
  // This is 2^64-1, the largest total that fits, and it must not be mistaken for an overflow.
  EXPECT_EQ(c->floatingResource(1)->total(), 18446744073709551615ull);
  EXPECT_EQ(c->floatingResource(1)->available(), 18446744073709551615ull);
  // An index just past the end or below zero gives null.
  EXPECT_EQ(c->floatingResource(2), nullptr);
  EXPECT_EQ(c->floatingResource(-1), nullptr);
  delete c;
}

}  // namespace
