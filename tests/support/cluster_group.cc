/*
 * Builds several test clusters on one host and writes into each the hosts lines, cluster stanzas
 * and keys that let it know the others. The constructor creates the clusters first, then writes
 * the shared files, then makes keys, because the files need the addresses of all members and the
 * keys need their folders. Later changes go through rewrite(), which recomputes the shared text
 * from members_ and takes the rest from the options it is given. Key and mapper calls change files
 * directly and report failure, where they do, as a non-empty string.
 */
#include "tests/support/cluster_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vdapi/auth/cluster_auth.h"
#include "vdapi/log/vd_error.h"

namespace vd_test {
namespace {

constexpr int kDefaultSecurePort = 9607;

// Records its arguments, then answers from its table: one line per user,
// "user<US>output<US>action" (US, the unit separator 037, is no blank of
// the shell, so an empty field stays a field), output printed with
// printf %b.
const char kMapperScript[] = R"(#!/bin/sh
here=$(dirname "$0")
{ printf 'argv'; for a in "$@"; do printf ' <%s>' "$a"; done; printf '\n'; } >> "$here/mapper.argv"
us=$(printf '\037')
while IFS="$us" read -r user output action; do
  [ "$user" = "$1" ] || continue
  printf '%b' "$output"
  case "$action" in
    exit*) exit ${action#exit } ;;
    signal*) kill -${action#signal } $$ ;;
    sleep*) sleep ${action#sleep }; exit 0 ;;
  esac
  exit 0
done < "$here/mapper.table"
printf '%s\n' "$1"
)";

std::string hostList(int k, const std::vector<int>& machines) {
  std::string list;
  for (int i : machines) list += (list.empty() ? "" : " ") + ClusterGroup::machine(k, i);
  return list;
}

std::string copyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  return ec ? "cannot copy " + from + " to " + to + ": " + ec.message() : "";
}

}  // namespace

std::string ClusterGroup::name(int k) { return "c" + std::to_string(k); }
std::string ClusterGroup::machine(int k, int i) { return name(k) + "n" + std::to_string(i); }

// Stops at the first cluster that fails. size() still counts all members then, so check ok()
// before calling cluster(k) for a later one.
ClusterGroup::ClusterGroup(std::vector<GroupMember> members) : members_(std::move(members)) {
  for (int k = 1; k <= size(); ++k) {
    const GroupMember& m = member(k);
    ClusterOptions o = m.options;
    o.machines = m.machines;
    o.prefix = name(k) + "n";
    if (m.user_mapper) {
      std::string dir = work_.file(name(k));
      mkdir(dir.c_str(), 0755);
      work_.write(name(k) + "/user-mapper", kMapperScript, 0755);
      work_.write(name(k) + "/mapper.table", "", 0644);
      // Goes into the copy given to the cluster, not into member(k).options. Options for a later
      // rewrite() should therefore start from cluster(k).options(), or this line is lost.
      o.config_extra += "CLUSTER_USER_MAPPER = " + mapperScript(k) + "\n";
    }
    clusters_.push_back(std::make_unique<TestCluster>(o));
    if (!clusters_.back()->ok()) {
      why_ = name(k) + ": " + clusters_.back()->why();
      return;
    }
  }
  writeAll();
  if (why_.empty()) why_ = makeKeys();
  if (!why_.empty()) ADD_FAILURE() << "cluster group: " << why_;
}

std::string ClusterGroup::hostsLines() const {
  std::string lines;
  for (int k = 1; k <= size(); ++k) {
    lines += "# cluster " + name(k) + "\n";
    for (int i = 1; i <= member(k).machines; ++i) lines += cluster(k).address(i) + " " + machine(k, i) + "\n";
  }
  return lines;
}

std::string ClusterGroup::stanzas(int k) const {
  std::string text;
  for (int j = 1; j <= size(); ++j) {
    const GroupMember& m = member(j);
    // An own_inbound that is set but empty still wins: the member's own file then has no
    // inbound_hosts line, while the others' files keep theirs.
    const std::vector<int>& inbound = j == k && m.own_inbound ? *m.own_inbound : m.inbound;
    text += name(j) + ": type = cluster\n";
    if (j == k) text += "    local = true\n";
    if (!inbound.empty()) text += "    inbound_hosts = " + hostList(j, inbound) + "\n";
    if (!m.outbound.empty()) text += "    outbound_hosts = " + hostList(j, m.outbound) + "\n";
    if (m.inbound_schedd_port > 0) text += "    inbound_schedd_port = " + std::to_string(m.inbound_schedd_port) + "\n";
    // A given port wins, even without ssl; with ssl and no port it is 9607; otherwise the line is
    // left out.
    int secure = m.secure_schedd_port > 0 ? m.secure_schedd_port : m.ssl ? kDefaultSecurePort : 0;
    if (secure > 0) text += "    secure_schedd_port = " + std::to_string(secure) + "\n";
    if (m.ssl) text += "    multicluster_security = SSL\n";
    if (j == k) text += m.stanza_extra;
  }
  return text;
}

void ClusterGroup::writeAll() {
  for (int k = 1; k <= size(); ++k) rewrite(k, cluster(k).options());
}

void ClusterGroup::rewrite(int k, ClusterOptions options) {
  // The member's own lines come first in its hosts file; the others' follow.
  std::string others;
  std::istringstream all(hostsLines());
  std::string own = name(k) + "n";
  for (std::string line; std::getline(all, line);) {
    // For k = 1 the prefix is "c1n", so "<address> c1n2" is dropped and "<address> c10n1" kept.
    // The heading "# cluster c1" does not match the prefix and needs its own test.
    size_t blank = line.find(' ');
    bool mine = blank != std::string::npos && line.compare(blank + 1, own.size(), own) == 0;
    if (!mine && line != "# cluster " + name(k)) others += line + "\n";
  }
  options.hosts_extra = others;
  options.cluster_stanzas = stanzas(k);
  cluster(k).rewrite(options);
}

// Ignores m.options and makes no keys, clusters or mapper scripts. m.machines must still fit the
// existing cluster, since hostsLines() asks it for that many addresses.
void ClusterGroup::redescribe(int k, const GroupMember& m) {
  GroupMember& held = members_[k - 1];
  ClusterOptions kept = held.options;
  held = m;
  held.options = kept;
  writeAll();
}

std::string ClusterGroup::keyDir(int k) const { return cluster(k).dir() + "/ssl"; }

std::string ClusterGroup::makeKeys() {
  for (int k = 1; k <= size(); ++k) {
    if (!member(k).ssl) continue;
    if (VdError* e = vd::createClusterKeys(keyDir(k).c_str(), machine(k, 1).c_str())) {
      std::string text = e->text();
      delete e;
      return name(k) + "'s keys: " + text;
    }
  }
  // A second pass, because c1 receives c2's public.pem, which exists only once every pair has been
  // made.
  for (int k = 1; k <= size(); ++k) {
    for (int j = 1; j <= size(); ++j) {
      if (j == k || !member(k).ssl || !member(j).ssl) continue;
      if (std::string why = restoreKey(k, j); !why.empty()) return why;
    }
  }
  return "";
}

// One direction only: member j still holds k's key. A second withdrawal without a restore fails,
// as the file is gone.
std::string ClusterGroup::withdrawKey(int k, int j) {
  std::string path = keyDir(k) + "/authorized_keys/" + name(j) + ".pem";
  if (unlink(path.c_str()) != 0) return "cannot remove " + path;
  return "";
}

std::string ClusterGroup::restoreKey(int k, int j) {
  return copyFile(keyDir(j) + "/public.pem", keyDir(k) + "/authorized_keys/" + name(j) + ".pem");
}

// Tries all three files even after a failure, one line for each that stays. Copies of the public
// key held by other members remain, but restoreKey(j, k) has no source afterwards.
std::string ClusterGroup::removeKeys(int k) {
  std::string why;
  for (const char* f : {"key.pem", "cert.pem", "public.pem"}) {
    std::string path = keyDir(k) + "/" + f;
    if (unlink(path.c_str()) != 0) why += "cannot remove " + path + "\n";
  }
  return why;
}

std::string ClusterGroup::mapperScript(int k) const { return work_.file(name(k) + "/user-mapper"); }
std::string ClusterGroup::mapperRecord(int k) const { return work_.file(name(k) + "/mapper.argv"); }

void ClusterGroup::mapUser(int k, const std::string& user, const std::string& output, const std::string& action) {
  std::string table = work_.file(name(k) + "/mapper.table");
  std::string kept;
  std::istringstream lines(TempDir::read(table));
  for (std::string line; std::getline(lines, line);) {
    // The separator is part of the comparison, so a new rule for "ann" leaves the one for "anna".
    // The script stops at its first match, so an old rule left in place would hide the new one.
    if (line.compare(0, user.size() + 1, user + "\037") != 0) kept += line + "\n";
  }
  // A rule is one line of the table: a newline in the output must be passed as backslash and n,
  // which the script's printf expands.
  kept += user + "\037" + output + "\037" + action + "\n";
  work_.write(name(k) + "/mapper.table", kept, 0644);
}

}  // namespace vd_test
