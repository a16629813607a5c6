#include "tests/e2e/road_group.h"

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
      roads_.push_back(nullptr);
      continue;
    }
    RoadSpec spec = m.road;
    spec.machines = m.cluster.machines;
    roads_.push_back(std::make_unique<RoadCluster>(
        group_.cluster(k), spec, [this, k](const vd_test::ClusterOptions& o) { group_.rewrite(k, o); }));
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

}  // namespace vd_e2e
