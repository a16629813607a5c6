/*
 * Runs several clusters as one group, with a RoadCluster on top of each member that has machines
 * of its own to run. Members are numbered from 1, and roads_[k - 1] belongs to member k. The
 * constructor writes each road's settings through the group, start brings up the machines and
 * waits for them, and run passes a command to one member's road. The remaining functions build
 * member descriptions, parse a client's key=value output and edit an administration file.
 */
#include "tests/e2e/road_group.h"

#include <fstream>
#include <sstream>

namespace vd_e2e {
namespace {

std::vector<vd_test::GroupMember> descriptions(const std::vector<RoadGroupMember>& members) {
  std::vector<vd_test::GroupMember> out;
  for (const RoadGroupMember& m : members) out.push_back(m.cluster);
  return out;
}

}  // namespace

RoadGroup::RoadGroup(std::vector<RoadGroupMember> members) : group_(descriptions(members)) {
  if (!group_.ok()) {
    why_ = group_.why();
    return;
  }
  for (int k = 1; k <= group_.size(); ++k) {
    const RoadGroupMember& m = members[k - 1];
    if (m.cluster.stanza_only) {
      // A stanza-only member gets a null entry, which keeps the later indexes aligned; start skips
      // it, and run must not be called for it.
      roads_.push_back(nullptr);
      continue;
    }
    RoadSpec spec = m.road;
    // The member's description decides the machine count, so RoadCluster's check against the
    // cluster's size is given the same number.
    spec.machines = m.cluster.machines;
    roads_.push_back(std::make_unique<RoadCluster>(
        group_.cluster(k), spec, [this, k](const vd_test::ClusterOptions& o) { group_.rewrite(k, o); }));
    // Only the first failure is kept, though the remaining roads are still built.
    if (!roads_.back()->why().empty() && why_.empty()) why_ = group_.name(k) + ": " + roads_.back()->why();
  }
}

std::string RoadGroup::start(double seconds) {
  if (!why_.empty()) return why_;
  for (int k = 1; k <= group_.size(); ++k) {
    if (!roads_[k - 1]) continue;
    for (int i = 1; i <= group_.member(k).machines; ++i) {
      if (std::string why = cluster(k).startMachine(i); !why.empty()) return group_.name(k) + ": " + why;
    }
  }
  // Waiting begins only after all members have been started. `seconds` applies to each member in
  // turn, so with three roads and 120 s the waits may add up to 360 s.
  for (int k = 1; k <= group_.size(); ++k) {
    if (!roads_[k - 1]) continue;
    const RoadSpec& spec = roads_[k - 1]->spec();
    if (std::string why = cluster(k).waitReady(spec.startds, spec.schedds, seconds); !why.empty())
      return group_.name(k) + ": " + why;
  }
  return "";
}

vd_test::CommandResult RoadGroup::run(int k, int i, int user, const std::string& program,
                                      const std::vector<std::string>& args, double seconds) {
  return road(k).run(i, user, program, args, seconds);
}

vd_test::GroupMember describedMember(int machines, std::vector<int> inbound, std::vector<int> outbound,
                                     int remoteTimeout) {
  vd_test::GroupMember m;
  m.machines = machines;
  m.inbound = std::move(inbound);
  m.outbound = std::move(outbound);
  m.options.debug = "D_FULLDEBUG D_MUSTER D_SCHEDD";
  m.options.config_extra =
      "MAX_SCHEDD_LOG = 200000000\nREMOTE_CMD_TIMEOUT = " + std::to_string(remoteTimeout) + "\n";
  return m;
}

RoadSpec roadOf(std::vector<int> startds, std::vector<int> schedds, int slots) {
  RoadSpec s;
  s.startds = std::move(startds);
  s.schedds = std::move(schedds);
  s.slots = slots;
  return s;
}

ClientAnswer parseClientAnswer(const vd_test::CommandResult& r) {
  ClientAnswer a;
  a.exit = r.status;
  a.all = r.out + r.err;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Only the first '=' splits, so "error=a=b" gives error the value "a=b". A line without '=' is
    // a key with an empty value, unknown keys are ignored, and of a repeated key the last line
    // wins.
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq), value = eq == std::string::npos ? "" : line.substr(eq + 1);
    std::string* field = key == "status"     ? &a.status
                         : key == "rc"       ? &a.rc
                         : key == "type"     ? &a.type
                         : key == "messages" ? &a.messages
                         : key == "error"    ? &a.error
                         : key == "ack"      ? &a.ack
                         : key == "record"   ? &a.record
                         : key == "event"    ? &a.event
                                             : nullptr;
    if (field != nullptr) *field = value;
  }
  return a;
}

std::string putInboundFirst(vd_test::TestCluster& cluster, const std::string& stanza, const std::string& host) {
  const std::string path = cluster.adminFile(), key = "inbound_hosts = ";
  std::string text = vd_test::TestCluster::read(path);
  size_t at = text.find(stanza + ": type = cluster\n");
  // The search starts at the stanza's heading but does not stop at its end, so the stanza must
  // have an inbound_hosts line of its own.
  size_t list = at == std::string::npos ? at : text.find(key, at);
  if (list == std::string::npos) return "no inbound hosts of " + stanza + " in:\n" + text;
  // Inserting right after the key turns "inbound_hosts = a b" into "inbound_hosts = c a b" for
  // host c; a host already listed stays in its old place as well.
  text.insert(list + key.size(), host + " ");
  std::ofstream(path, std::ios::trunc) << text;
  return "";
}

}  // namespace vd_e2e
