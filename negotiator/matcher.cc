#include "negotiator/matcher.h"

#include <algorithm>

#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_eval.h"

namespace cm {

std::shared_ptr<EXPR> scanShared(const std::string& text, bool* bad) {
  if (text.find_first_not_of(" \t") == std::string::npos) return nullptr;
  EXPR* e = scan(text.c_str());
  if (e == nullptr) {
    if (bad != nullptr) *bad = true;
    return nullptr;
  }
  return std::shared_ptr<EXPR>(e, [](EXPR* x) { delete x; });
}

Matcher::Matcher(std::vector<MachineView> machines) : machines_(std::move(machines)) {}

int Matcher::capacity(const MachineView& m, const StepView& s, const NodeView& n, std::string* why) const {
  if (!m.up) {
    *why = "the machine takes no work";
    return 0;
  }
  if (s.rejected.count(m.name) != 0) {
    *why = "the machine rejected the step recently";
    return 0;
  }
  auto c = m.free_class.find(s.job_class);
  if (c == m.free_class.end() && !m.all_classes) {
    *why = "the class \"" + s.job_class + "\" is not offered";
    return 0;
  }
  if (m.drained.count(s.job_class) != 0) {
    *why = "the class \"" + s.job_class + "\" is drained";
    return 0;
  }
  int slots = c != m.free_class.end() ? c->second : (m.free_starters < 0 ? 1 << 20 : m.free_starters);
  if (m.free_starters >= 0) slots = std::min(slots, m.free_starters);
  if (slots <= 0) {
    *why = c != m.free_class.end() && c->second <= 0 ? "no free slot of the class" : "no free starter";
    return 0;
  }
  if (n.requirements) {
    int r = 0;
    if (evaluate_bool(n.requirements.get(), &r, s.step, m.record, 0) != 0 || r == 0) {
      *why = "the requirements are not met";
      return 0;
    }
  }
  if (m.start) {
    // A START that cannot be evaluated lets the step pass.
    int r = 1;
    if (evaluate_bool(m.start.get(), &r, s.step, m.record, 0) == 0 && r == 0) {
      *why = "the machine's START is false for the step";
      return 0;
    }
  }
  return slots;
}

MatchResult Matcher::place(const StepView& s) {
  MatchResult out;
  // What each machine can take, per node, before anything is placed.
  std::vector<std::vector<int>> caps(s.nodes.size(), std::vector<int>(machines_.size(), 0));
  std::string first_why;
  for (size_t ni = 0; ni < s.nodes.size(); ++ni)
    for (size_t mi = 0; mi < machines_.size(); ++mi) {
      std::string why;
      caps[ni][mi] = capacity(machines_[mi], s, s.nodes[ni], &why);
      if (caps[ni][mi] == 0 && first_why.empty()) first_why = why;
    }
  std::vector<int> used(machines_.size(), 0);
  std::vector<bool> taken(machines_.size(), false);
  Placement p;
  for (size_t ni = 0; ni < s.nodes.size(); ++ni) {
    const NodeView& n = s.nodes[ni];
    bool done = false;
    // From the most machines the node may have down to the fewest.
    for (int count = std::max(n.max, n.min); count >= n.min && count >= 1 && !done; --count) {
      if (n.instances > 0 && n.instances < count) continue;
      int per = n.instances > 0 ? n.instances / count : 1;
      int extra = n.instances > 0 ? n.instances % count : 0;
      NodePlacement np;
      std::vector<size_t> chosen;
      for (size_t mi = 0; mi < machines_.size() && static_cast<int>(chosen.size()) < count; ++mi) {
        if (taken[mi]) continue;
        int want = std::max(1, per + (static_cast<int>(chosen.size()) < extra ? 1 : 0));
        if (caps[ni][mi] - used[mi] < want) continue;
        chosen.push_back(mi);
        np.machines.push_back({machines_[mi].name, n.instances > 0 ? want : 0});
      }
      if (static_cast<int>(chosen.size()) < count) continue;
      for (size_t k = 0; k < chosen.size(); ++k) {
        taken[chosen[k]] = true;
        used[chosen[k]] += std::max(1, np.machines[k].second);
      }
      p.nodes.push_back(np);
      done = true;
    }
    if (!done) {
      out.reason = first_why.empty() ? "not enough machines are free" : first_why;
      return out;
    }
  }
  // Take what was placed out of the snapshot.
  for (size_t mi = 0; mi < machines_.size(); ++mi) {
    if (used[mi] == 0) continue;
    MachineView& m = machines_[mi];
    auto c = m.free_class.find(s.job_class);
    if (c != m.free_class.end()) c->second -= used[mi];
    if (m.free_starters >= 0) m.free_starters -= used[mi];
  }
  out.placed = true;
  out.placement = p;
  return out;
}

}  // namespace cm
