// Stanzas and their trees, the cluster's rules and the administrators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "vdapi/config/admin_users.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/stanza_tree.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/tests/config/config_test_support.h"

namespace {

// Checks what the configuration library answers once a small administration file and a few
// configuration lines are loaded. The fixture writes both and calls config() before each test,
// which fills the process-wide state read here: one tree of stanzas for a type, the cluster object
// and the administrator list. Stanzas come back with a reference that the test returns through
// rel_ref. Two tests change that state themselves, one by loading again and one by clearing it at
// its end.
const char kAdmin[] =
    "default: type = machine\n"
    "  feature = common\n"
    "node1: type = machine\n"
    "  schedd_host = true\n"
    "  feature = fast common\n"
    "  pool_list = 1 2\n"
    "node2: type = machine\n"
    "  pool_list = 2 7\n"
    "default: type = class\n"
    "  maxjobs = 5\n"
    "short: type = class\n"
    "  maxjobs = 2\n"
    "long: type = class\n"
    "alice: type = user\n"
    "  default_group = physics\n"
    "default: type = user\n"
    "  default_group = nogroup\n"
    "physics: type = group\n"
    "  maxjobs = 9\n"
    "ib0: type = adapter\n";

class StanzaTest : public vd_test::ConfigDir {
 protected:
  // The base SetUp must run first, as configFor writes into the directory it prepares. A fatal
  // failure here keeps the test body from running, so no test works on a configuration that did
  // not load.
  void SetUp() override {
    ConfigDir::SetUp();
    std::string path = configFor(kAdmin,
                                 "VANDL_ADMIN = root vdadmin\n"
                                 "START_CLASS[short] = short 2 allclasses 5\n"
                                 "PREEMPT_CLASS[long] = short\n");
    ASSERT_EQ(config(path.c_str(), 0), 0);
  }
};

TEST_F(StanzaTest, FindStanzaIsNullForUnknownAndGetStanzaFallsBack) {
  struct Case {
    const char* name;
    int type;
    bool found;
    int maxjobs;  // find_stanza's answer, -1 when not found
    const char* gotName;  // get_stanza's stanza
  };
  // Names are looked up within one type: "short" is a class, so as a user it is not found and
  // get_stanza gives the default user stanza instead. That fallback needs a default stanza of the
  // same type, which groups lack here.
  const Case kCases[] = {
      {"short", vd::kClassStanza, true, 2, "short"},
      {"long", vd::kClassStanza, true, 5, "long"},  // from the default class stanza
      {"medium", vd::kClassStanza, false, -1, "default"},
      {"physics", vd::kGroupStanza, true, 9, "physics"},
      {"chemistry", vd::kGroupStanza, false, -1, nullptr},  // no default group stanza
      {"alice", vd::kUserStanza, true, -1, "alice"},
      {"ib0", vd::kAdapterStanza, true, -1, "ib0"},
      {"short", vd::kUserStanza, false, -1, "default"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    VdConfig* s = VdConfig::find_stanza(string(c.name), c.type);
    EXPECT_EQ(s != nullptr, c.found);
    if (s) {
      // The -1 is also the answer for a stanza that exists without the keyword, such as alice, so
      // on its own it does not mean "not found".
      EXPECT_EQ(s->intValue("maxjobs", -1), c.maxjobs);
      // find_stanza takes a reference for the caller and rel_ref returns the count left. A leaked
      // reference would show here as 2.
      EXPECT_EQ(s->rel_ref(nullptr), 1);  // the tree's reference remains
    }
    VdConfig* g = VdConfig::get_stanza(string(c.name), c.type);
    if (!c.gotName) {
      EXPECT_EQ(g, nullptr);
    } else {
      ASSERT_NE(g, nullptr);
      EXPECT_STREQ(g->name().c_str(), c.gotName);
      // The default stanza is counted like a named one, so the fallback's reference has to be
      // given back too.
      g->rel_ref(nullptr);
    }
  }
}

TEST_F(StanzaTest, SelectTreeWalksInOrderUnderItsOwnLockAndMayBeAbsent) {
  StanzaTree* classes = VdConfig::select_tree(vd::kClassStanza);
  ASSERT_NE(classes, nullptr);
  std::string names;
  // The walk keeps its position in the tree's own path vector, so the lock must be held from
  // locate_first to the last locate_next. Another walk in between would move that position.
  classes->lock.p();
  for (void* e = classes->path().locate_first(classes->pathVector()); e;
       e = classes->path().locate_next(classes->pathVector())) {
    names += std::string(static_cast<VdConfig*>(e)->name().c_str()) + " ";
  }
  classes->lock.v();
  // The order is by name, not by place in the file, where short comes before long. The default
  // stanza is an ordinary entry of the walk.
  EXPECT_EQ(names, "default long short ");
  EXPECT_EQ(VdConfig::select_tree(vd::kClusterStanza), nullptr);
}

TEST_F(StanzaTest, FeatureAndPoolStanzasComeFromTheMachinesLists) {
  SimpleVector<string> features(0, 4);
  VdConfig::select_tree(vd::kFeatureStanza)->names(&features);
  // Values repeated between machines make one stanza: "common" and "fast common" give two
  // features, and the pool lists "1 2" and "2 7" give three pools.
  ASSERT_EQ(features.size(), 2);
  EXPECT_STREQ(features[0].c_str(), "common");
  EXPECT_STREQ(features[1].c_str(), "fast");
  SimpleVector<string> pools(0, 4);
  VdConfig::select_tree(vd::kPoolStanza)->names(&pools);
  ASSERT_EQ(pools.size(), 3);
  EXPECT_STREQ(pools[2].c_str(), "7");
  EXPECT_EQ(VdConfig::isHybrid(vd::kFeatureStanza), 1);
  EXPECT_EQ(VdConfig::isHybrid(vd::kPoolStanza), 1);
  EXPECT_EQ(VdConfig::isHybrid(vd::kMachineStanza), 0);

  // add_stanza finds an existing stanza or makes one; the tree keeps it.
  VdConfig* fast = VdConfig::add_stanza(string("fast"), vd::kFeatureStanza);
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->rel_ref(nullptr), 1);
  SimpleVector<int> more(0, 4);
  more.insert(7);
  more.insert(9);
  // The result counts the numbers in the list, not the new stanzas: pool 7 exists already from
  // node2, yet the answer is 2.
  EXPECT_EQ(VdConfig::add_intlist(more, vd::kPoolStanza), 2);
  VdConfig* nine = VdConfig::find_stanza(string("9"), vd::kPoolStanza);
  ASSERT_NE(nine, nullptr);
  EXPECT_EQ(nine->isCurrent(), 1);
  EXPECT_EQ(nine->rel_ref(nullptr), 1);
  SimpleVector<string> list(0, 4);
  list.insert(string("a"));
  // The list grows while it is also the source, so the number of entries to copy must be fixed
  // beforehand. Otherwise the copying would chase its own end.
  EXPECT_EQ(VdConfig::insert_stringlist(list, list), 1);  // into itself: one copy
  EXPECT_EQ(list.size(), 2);
}

TEST_F(StanzaTest, ClusterRulesAndHistoryPermission) {
  VdCluster* cluster = VdConfig::this_cluster.load();
  ASSERT_NE(cluster, nullptr);
  const VdStartClass* rule = cluster->getStartclass(string("short"));
  ASSERT_NE(rule, nullptr);
  ASSERT_EQ(rule->classes.size(), 2);
  EXPECT_STREQ(const_cast<VdStartClass*>(rule)->classes[1].c_str(), "allclasses");
  // The rule's words are read in pairs, and limits[i] belongs to classes[i]: "short 2 allclasses
  // 5" puts 5 at index 1, beside allclasses.
  EXPECT_EQ(const_cast<VdStartClass*>(rule)->limits[1], 5);
  // Rules have no default to fall back on. Class long has only a preempt rule and short only a
  // start rule, so each is null in the other lookup.
  EXPECT_EQ(cluster->getStartclass(string("long")), nullptr);
  ASSERT_NE(cluster->getPreemptclass(string("long")), nullptr);
  EXPECT_EQ(cluster->getPreemptclass(string("short")), nullptr);

  struct Case {
    const char* text;
    int mode;
  };
  // The text is read as octal, with or without a leading zero. Empty text, a value with bits above
  // 0777, letters and the non-octal digit 8 all give 0660.
  const Case kCases[] = {{"", 0660}, {"640", 0640}, {"0600", 0600}, {"7777", 0660}, {"rw", 0660}, {"68", 0660}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cluster->CheckSetHistoryPermission(string(c.text)), c.mode);
  }
  EXPECT_EQ(cluster->getMCluster(), nullptr);
  EXPECT_EQ(cluster->multicluster(), 0);
}

TEST_F(StanzaTest, AdministratorsAndDefaultGroups) {
  EXPECT_EQ(user_is_vd_administrator("vdadmin"), 1);
  EXPECT_EQ(user_is_vd_administrator("alice"), 0);
  EXPECT_EQ(user_is_vd_administrator(nullptr), 0);
  EXPECT_EQ(vd::securityMechanism(), vd::SecurityMechanism::kNone);
  EXPECT_EQ(vd::dceSecurity(), 0);
  EXPECT_EQ(remaining_dce_cred_life(), 0);

  VdUserLists lists;
  ASSERT_EQ(read_all_lists((dir_ + "/Vandl_admin").c_str(), &lists), 0);
  // The default class stanza is counted along with short and long.
  EXPECT_EQ(lists.classes.size(), 3u);
  char* g = get_user_group("alice", &lists);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g, "physics");
  // The group name is the caller's own copy from malloc, hence free and not delete.
  free(g);
  g = get_user_group("bob", &lists);
  ASSERT_NE(g, nullptr);
  // bob has no user stanza, so the default user stanza supplies the group.
  EXPECT_STREQ(g, "nogroup");
  free(g);
  free_user_list(&lists);
  // Freeing leaves the lists empty but usable: the lookup finds not even the default group, and
  // the same object can be passed to the next read.
  EXPECT_EQ(get_user_group("bob", &lists), nullptr);
  EXPECT_EQ(read_all_lists((dir_ + "/missing").c_str(), &lists), -1);
}

TEST_F(StanzaTest, DceAndTqsecGroupsHaveNoMembers) {
  const char* kMechanisms[] = {"SECURITY_MECHANISM = dce\n", "SECURITY_MECHANISM = TqSec\n", "DCE_ENABLEMENT = yes\n"};
  for (const char* line : kMechanisms) {
    SCOPED_TRACE(line);
    std::string path = configFor(kAdmin, std::string("VANDL_ADMIN = vdadmin\nSEC_ADMIN_GROUP = admins\n") + line);
    ASSERT_EQ(config(path.c_str(), 0), 0);
    // vdadmin is in VANDL_ADMIN and is still refused, because under these mechanisms that list
    // does not make an administrator.
    EXPECT_EQ(user_is_vd_administrator("vdadmin"), 0);
  }
  // The configuration of the last round is still loaded, so this checks that DCE_ENABLEMENT alone
  // turns DCE on.
  EXPECT_EQ(vd::dceSecurity(), 1);
}

TEST_F(StanzaTest, ClusterMachineNamesAndTheSingleHostList) {
  SimpleVector<string> names(0, 4);
  int count = 0;
  // The default machine stanza is left out, so three machine stanzas give two names. A last
  // argument of 1 keeps only machines with schedd_host = true.
  EXPECT_EQ(getClusterMachineNames(names, &count, nullptr, 0), 2);
  EXPECT_EQ(count, 2);
  SimpleVector<string> schedds(0, 4);
  EXPECT_EQ(getClusterMachineNames(schedds, &count, nullptr, 1), 1);
  EXPECT_STREQ(schedds[0].c_str(), "node1");

  char** list = nullptr;
  int one = 0;
  // The old list is freed on each call, so the pointer must start as null or hold an earlier
  // result.
  ASSERT_EQ(set_ptp_hostlist(&list, "node2", &one), 0);
  EXPECT_EQ(one, 1);
  EXPECT_STREQ(list[0], "node2");
  EXPECT_EQ(list[1], nullptr);
  ASSERT_EQ(set_ptp_hostlist(&list, nullptr, &one), 0);  // frees the old one
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(one, 0);

  // Clearing comes last because the lookups above need the loaded configuration.
  vd::clearConfig();
  string error;
  EXPECT_EQ(getClusterMachineNames(names, &count, &error, 0), -1);
  EXPECT_FALSE(error.empty());
}

}  // namespace
