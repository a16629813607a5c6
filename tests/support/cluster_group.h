// A multicluster on one host: K test clusters c1, c2, ... whose machines
// are c1n1, c1n2, ..., c2n1, ... Each member is a vd_test::TestCluster of
// its own (its own flock'ed loopback block, folder and munge-shared
// configuration); the group adds what joins them:
//   - every member's hosts file holds the lines of every machine of every
//     member, so each peer is resolved and forward-confirmed through its
//     own cluster's hosts file alike;
//   - every administration file holds every member's cluster stanza
//     (inbound_hosts, outbound_hosts, the ports and security, the member's
//     own lines), "local = true" only in the member's own copy; the machine
//     stanzas and MACHINE_LIST name the member's own machines only, so that
//     another cluster's hosts are never in_cluster;
//   - with `ssl`, each member's keys in <its folder>/ssl (the keys
//     vdclusterauth -k makes) and every other ssl member's public key in
//     its authorized_keys/<name>.pem;
//   - a user mapper script per member that asks for one.
// A "stanza only" member is described and has its hosts lines and block,
// but nothing of it is ever started: an unreachable cluster, or one
// without inbound hosts. One munged serves the whole run
// (vd_test::sharedMunge): the clusters share its key.
//
// Usage: docs/multicluster.md ("The test harness").
#ifndef TESTS_SUPPORT_CLUSTER_GROUP_H
#define TESTS_SUPPORT_CLUSTER_GROUP_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"

namespace vd_test {

// One member of a group; set the fields one by one.
struct GroupMember {
  int machines = 2;
  // Never started: only its stanza and hosts lines exist.
  bool stanza_only = false;
  // Its gateways, by machine number: the cluster stanza's inbound_hosts
  // and outbound_hosts, in this order.
  std::vector<int> inbound;
  std::vector<int> outbound;
  // The inbound hosts its own administration file names, where they differ
  // from what the other members are told (a gateway that refuses).
  std::optional<std::vector<int>> own_inbound;
  // inbound_schedd_port and secure_schedd_port; 0 leaves them out (with
  // `ssl` the secure port is 9607 unless given).
  int inbound_schedd_port = 0;
  int secure_schedd_port = 0;
  // multicluster_security = SSL, and the member's keys.
  bool ssl = false;
  // Lines of its cluster stanza in its own administration file only
  // ("    include_users = vdtest1\n").
  std::string stanza_extra;
  // CLUSTER_USER_MAPPER names the group's mapper script for this member.
  bool user_mapper = false;
  // The rest of its cluster (central managers, config_extra, machine_extra,
  // debug ...); machines, prefix, hosts_extra and cluster_stanzas are the
  // group's.
  ClusterOptions options;
};

class ClusterGroup {
 public:
  // Makes every member (blocks, folders, files, keys). A failure is a test
  // failure (ok() false).
  explicit ClusterGroup(std::vector<GroupMember> members);
  ClusterGroup(const ClusterGroup&) = delete;
  ClusterGroup& operator=(const ClusterGroup&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Members are numbered from 1.
  int size() const { return static_cast<int>(members_.size()); }
  TestCluster& cluster(int k) { return *clusters_[k - 1]; }
  const TestCluster& cluster(int k) const { return *clusters_[k - 1]; }
  const GroupMember& member(int k) const { return members_[k - 1]; }
  // "c<k>", and "c<k>n<i>".
  static std::string name(int k);
  static std::string machine(int k, int i);

  // Changes member k's description (its gateways, ports, security, own
  // lines) and writes every member's files again; the members' own
  // options stay as their clusters hold them. For reconfiguration tests.
  void redescribe(int k, const GroupMember& member);
  // Writes member k's files again with `options` (as TestCluster::rewrite),
  // keeping the group's hosts lines and stanzas.
  void rewrite(int k, ClusterOptions options);

  // Member k's key folder: <its folder>/ssl.
  std::string keyDir(int k) const;
  // Takes member j's key out of member k's authorized_keys, or puts it
  // back. "" or why not.
  std::string withdrawKey(int k, int j);
  std::string restoreKey(int k, int j);
  // Removes member k's own key files (key.pem, cert.pem, public.pem).
  std::string removeKeys(int k);

  // The user mapper of member k: the script, the record of its argument
  // vectors (one line per run: "argv <a1> <a2> <a3>"), and its table.
  std::string mapperScript(int k) const;
  std::string mapperRecord(int k) const;
  // What the mapper answers for `user`: it prints `output` (printf %b:
  // "\n" is a newline) and then does `action`: "exit N", "signal N" (kills
  // itself) or "sleep N" (then exits 0). A user without a rule is mapped
  // to itself. Replaces the user's earlier rule.
  void mapUser(int k, const std::string& user, const std::string& output, const std::string& action = "exit 0");

 private:
  std::string stanzas(int k) const;
  std::string hostsLines() const;
  std::string makeKeys();
  void writeAll();

  std::vector<GroupMember> members_;
  TempDir work_;  // the mapper scripts, their tables and records
  std::vector<std::unique_ptr<TestCluster>> clusters_;
  std::string why_;
};

}  // namespace vd_test

#endif
