/*
 * Decides which machines a step's nodes and task instances go to. place() first tests the floating
 * resources, then has capacity() turn each pair of node and machine into a number of instances,
 * and spread() picks machines from those numbers node by node. Only when every node fits does
 * place() subtract the result from machines_ and rules_, so each success leaves less for the next
 * step and a failure leaves both as they were. The shadow and the START_CLASS limits must be set
 * before the place() calls they are to affect. The two free functions turn text into the
 * expressions and geometry groups that the views carry.
 */
#include "negotiator/matcher.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/step_fit.h"
#include "vdapi/model/vd_machine.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_eval.h"

namespace cm {

// *bad is set on failure but never cleared, so the caller starts it at false and can collect the
// failures of several texts in one flag. Text of only spaces and tabs counts as empty, not as bad.
std::shared_ptr<EXPR> scanShared(const std::string& text, bool* bad) {
  if (text.find_first_not_of(" \t") == std::string::npos) return nullptr;
  EXPR* e = scan(text.c_str());
  if (e == nullptr) {
    if (bad != nullptr) *bad = true;
    return nullptr;
  }
  // The views are copied by value, so their copies share this one expression and the last of them
  // deletes it.
  return std::shared_ptr<EXPR>(e, [](EXPR* x) { delete x; });
}

// On false, *groups may hold the groups read before the error, so use it only after true.
bool parseGeometry(const std::string& text, std::vector<std::vector<int>>* groups) {
  groups->clear();
  size_t i = 0;
  auto blanks = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  blanks();
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  std::set<int> seen;
  for (;;) {
    blanks();
    if (i < text.size() && text[i] == '}') break;
    if (i >= text.size() || text[i] != '(') return false;
    ++i;
    std::vector<int> group;
    for (;;) {
      blanks();
      size_t start = i;
      // The loop stops once v reaches 1000000, which keeps v small enough for the cast to int
      // however many digits follow.
      long long v = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && v < 1000000) v = v * 10 + (text[i++] - '0');
      // Refuses a missing number, as in "()" or "(0,)", one of 1000000 or more, and an id already
      // seen in this or an earlier group.
      if (i == start || v >= 1000000 || !seen.insert(static_cast<int>(v)).second) return false;
      group.push_back(static_cast<int>(v));
      blanks();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == ')') {
        ++i;
        break;
      }
      return false;
    }
    groups->push_back(group);
  }
  ++i;
  blanks();
  // Nothing but blanks may follow the closing brace, and "{}" is refused. A group has at least one
  // id, so seen is not empty when its last element is read below. "{(0,1) (3,2)}" has 4 ids with 3
  // the highest and passes; "{(0,2)}" has 2 ids with 2 the highest and fails.
  if (i != text.size() || groups->empty()) return false;
  // The ids are the tasks 0 .. n-1, each once.
  return *seen.rbegin() == static_cast<int>(seen.size()) - 1;
}

Matcher::Matcher(std::vector<MachineView> machines, MatchRules rules)
    : machines_(std::move(machines)), rules_(std::move(rules)) {
  // Both indexes store positions in rules_.reservations, so that vector must not be reordered,
  // shortened or extended after this without rebuilding them.
  for (size_t i = 0; i < rules_.reservations.size(); ++i) {
    const ReservationView& r = rules_.reservations[i];
    reservation_by_id_[r.id] = i;
    for (const std::string& m : r.machines) reservations_of_[m].push_back(i);
  }
}

// Replaces any earlier shadow; an empty set switches the test in capacity() off.
void Matcher::setShadow(std::set<std::string> machines, double start) {
  shadow_ = std::move(machines);
  shadow_start_ = start;
}

void Matcher::setStartClass(const std::string& cls, std::vector<std::pair<std::string, int>> limits) {
  rules_.start_class[cls] = std::move(limits);
}

// Const, yet it writes the two cached fields, so callers sharing a matcher between threads must
// serialize this call too.
bool Matcher::takesNothing() const {
  if (nothing_known_) return nothing_;
  nothing_ = true;
  for (const MachineView& m : machines_) {
    // The test is for exactly 0, since a negative free_starters means no limit.
    if (!m.up || m.free_starters == 0) continue;
    // A class not listed is offered only by a machine offering every class,
    // and then with the free starters as its slots.
    bool slot = m.all_classes;
    for (const auto& c : m.free_class) slot = slot || c.second > 0;
    if (slot) {
      nothing_ = false;
      break;
    }
  }
  nothing_known_ = true;
  return nothing_;
}

namespace {

std::string timeText(double t) {
  time_t s = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&s, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%m/%d %H:%M", &tm);
  return buf;
}

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

// Besides the count, *held tells place() whether a refusal could pass with time. It is false for
// what the machine is, true for reservations and for what running steps hold, and false again for
// the expressions. A new test must go in the stretch with the right value or set *held itself.
int Matcher::capacity(const MachineView& m, const StepView& s, const NodeView& n, std::string* why,
                      bool* held) const {
  *held = false;
  if (!m.up) {
    *why = "the machine takes no work";
    return 0;
  }
  if (s.rejected.count(m.name) != 0) {
    *why = "the machine rejected the step recently";
    return 0;
  }
  // A class the machine does not list passes only with all_classes; the iterator is used again
  // below to count slots.
  auto c = m.free_class.find(s.job_class);
  if (c == m.free_class.end() && !m.all_classes) {
    *why = "the class \"" + s.job_class + "\" is not offered";
    return 0;
  }
  if (m.drained.count(s.job_class) != 0) {
    *why = "the class \"" + s.job_class + "\" is drained";
    return 0;
  }
  // What the machine is, by its last report (one never heard from is
  // not judged here).
  if (m.record != nullptr) {
    if (!vd::imageSizeFits(*m.record, s.image_size, s.large_page)) {
      *why = s.large_page == LARGE_PAGE_M
                 ? "the step's image_size of " + std::to_string(s.image_size) +
                       " KB asks for large pages (large_page = M), which the machine does not offer"
                 : "the step's image_size of " + std::to_string(s.image_size) +
                       " KB is above the machine's virtual memory of " +
                       std::to_string(std::max(0LL, m.record->swapSpace())) + " KB";
      return 0;
    }
    if (!vd::execSpaceFits(*m.record, s.exec_size)) {
      *why = "the step's executables of " + std::to_string(s.exec_size) +
             " KB are above the free space of the machine's execute directory (" +
             std::to_string(std::max(0LL, m.record->disk())) + " KB)";
      return 0;
    }
  }
  switch (vd::machineModeAdmits(string(m.mode.c_str()), s.interactive)) {
    case vd::ModeVerdict::kOnlyInteractive:
      *why = "the machine's MACHINE_MODE is interactive: it takes no batch step";
      return 0;
    case vd::ModeVerdict::kOnlyBatch:
      *why = "the machine's MACHINE_MODE is batch: it takes no interactive step";
      return 0;
    case vd::ModeVerdict::kAdmits:
      break;
  }
  // Reservations: a bound step runs only on its reservation's machines
  // while it is active (not while it is set up: its machines are being
  // emptied for it then); other steps keep off reserved machines.
  if (!s.reservation.empty()) {
    auto found = reservation_by_id_.find(s.reservation);
    const ReservationView* mine = found != reservation_by_id_.end() ? &rules_.reservations[found->second] : nullptr;
    if (mine == nullptr) {
      *why = "the reservation " + s.reservation + " is not known";
      return 0;
    }
    if (mine->machines.count(m.name) == 0) {
      *why = "the machine is not in the reservation " + s.reservation;
      return 0;
    }
    if (mine->state != RESERVATION_ACTIVE && mine->state != RESERVATION_ACTIVE_SHARED) {
      *why = "the reservation " + s.reservation + " is " + reservation_state_string(mine->state) + ", not active";
      *held = true;
      return 0;
    }
    // A step without a wall-clock limit has an infinite end, so it fails here against any finite
    // reservation end unless exceeding is allowed.
    if (!rules_.reservation_can_be_exceeded && s.end > mine->end) {
      *why = "the step would run past the end of the reservation " + s.reservation;
      return 0;
    }
  }
  static const std::vector<size_t> kNone;
  auto holding = reservations_of_.find(m.name);
  const std::vector<size_t>& held_by = holding != reservations_of_.end() ? holding->second : kNone;
  for (size_t i : held_by) {
    const ReservationView& r = rules_.reservations[i];
    if (r.id == s.reservation) continue;
    // RESERVATION_ACTIVE_SHARED matches neither this test nor the next, so other steps may use the
    // machines of such a reservation.
    if (r.state == RESERVATION_SETUP || r.state == RESERVATION_ACTIVE) {
      *why = "the machine is reserved by " + r.id;
      *held = true;
      return 0;
    }
    // A waiting reservation bars only steps that would still run at its start. With a start of
    // 1000, a step ending at 1000 passes and one ending at 1001 is held off.
    if (r.state == RESERVATION_WAITING && r.start < s.end) {
      *why = "the machine is reserved by " + r.id + " from " + timeText(r.start);
      *held = true;
      return 0;
    }
  }
  *held = true;
  // 1 << 20 stands for no limit, when the class is not listed and the starters are unlimited;
  // later minimums bring it down. A listed class with 8 free slots on a machine with 3 free
  // starters gives 3.
  int slots = c != m.free_class.end() ? c->second : (m.free_starters < 0 ? 1 << 20 : m.free_starters);
  if (m.free_starters >= 0) slots = std::min(slots, m.free_starters);
  if (slots <= 0) {
    *why = c != m.free_class.end() && c->second <= 0 ? "no free slot of the class" : "no free starter";
    return 0;
  }
  if (m.exclusive) {
    *why = "a step holds the machine to itself";
    return 0;
  }
  if (s.not_shared && m.steps_here > 0) {
    *why = "the step wants machines to itself";
    return 0;
  }
  auto rule = rules_.start_class.find(s.job_class);
  if (rule != rules_.start_class.end()) {
    // Each pair is a threshold on the task instances already here: with a limit of 4, 3 running
    // let the step start and 4 do not. "allclasses" adds up every class.
    for (const auto& limit : rule->second) {
      int count = 0;
      bool all = sameName(limit.first, "allclasses");
      for (const auto& r : m.running)
        if (all || sameName(r.first, limit.first)) count += r.second;
      if (count >= limit.second) {
        *why = "START_CLASS lets no more steps of class \"" + s.job_class + "\" start beside " +
               std::to_string(count) + " task instances of \"" + limit.first + "\"";
        return 0;
      }
    }
  }
  for (const auto& need : s.per_instance) {
    // Skipping needs of zero or less also keeps the division below from dividing by zero.
    if (need.second <= 0) continue;
    auto have = m.free_res.find(need.first);
    long long free = have != m.free_res.end() ? have->second : 0;
    // No ending step can free a resource the machine does not have, so this refusal does not count
    // as one for capacity.
    if (have == m.free_res.end()) *held = false;
    if (free < need.second) {
      *why = need.first + ": " + std::to_string(need.second) + " wanted per task, " + std::to_string(free) +
             " free";
      return 0;
    }
    // The scarcest resource decides: 10 free at 4 per task allow 2 instances, even if 6 slots are
    // open.
    slots = static_cast<int>(std::min<long long>(slots, free / need.second));
  }
  for (const AdapterNeed& a : s.adapters) {
    // Adapters of one network are alternatives, so the best single one counts and their windows
    // are not added up. Different needs must all be met, so the smallest best limits slots.
    int best = 0;
    std::string fault = "no adapter of the network " + a.network;
    bool any = false;
    for (const AdapterView& av : m.adapters) {
      if (!sameName(av.name, a.network) && !sameName(av.network, a.network)) continue;
      any = true;
      if (av.exclusive || (a.exclusive && av.users > 0)) {
        fault = "the adapter " + av.name + " is held by another step";
        continue;
      }
      int fit = 1 << 20;
      if (a.user_space) {
        if (av.free_windows < 0) {
          fault = "the adapter " + av.name + " has no user-space windows";
          continue;
        }
        // With 7 free windows and 2 instances per task, 3 tasks fit. An adapter need outside user
        // space keeps the unlimited value.
        fit = av.free_windows / std::max(1, a.instances);
        if (fit == 0) {
          fault = "no free window on the adapter " + av.name;
          continue;
        }
      }
      best = std::max(best, fit);
    }
    if (best == 0) {
      // Without any adapter of the network, waiting cannot help, so *held is dropped; otherwise it
      // stays true.
      if (!any) *held = false;
      *why = fault;
      return 0;
    }
    slots = std::min(slots, best);
  }
  // A step ending exactly at the shadow's start may still use the machine; one without a limit may
  // not.
  if (!shadow_.empty() && shadow_.count(m.name) != 0 && s.end > shadow_start_) {
    *why = "the machine is kept for a step that waits for more machines";
    return 0;
  }
  // The expressions last: they cost the most, and a machine with no room
  // need not be asked.
  *held = false;
  if (n.requirements) {
    int r = 0;
    // A nonzero return means the expression could not be evaluated, which here counts as not met,
    // the opposite of START below.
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
  // At least 1 here, since each minimum above was taken with a positive value. *held is false by
  // now, but place() treats a positive count as capacity anyway.
  return slots;
}

// Chooses the machines of one node and the instances each gets, within
// what each can take (`caps` less `used`); false when the node does not fit.
bool Matcher::spread(const NodeView& n, const std::vector<int>& caps, std::vector<int>& used,
                     std::vector<bool>& taken, NodePlacement& np) const {
  // used and taken change only after the whole node fits, at the end, so each early return leaves
  // them alone. A machine taken by an earlier node has no room, so two nodes of a step never share
  // one.
  size_t count_m = machines_.size();
  auto room = [&](size_t mi) { return taken[mi] ? 0 : caps[mi] - used[mi]; };
  std::vector<std::pair<size_t, int>> chosen;
  if (!n.geometry.empty()) {
    // Each group on a machine of its own, in the machines' order.
    std::vector<bool> busy(count_m, false);
    // Takes the first machine with room for the whole group. Groups of 2 and 3 tasks over rooms 2,
    // 4 and 3 go to the first and second machines.
    for (const auto& group : n.geometry) {
      size_t mi = 0;
      while (mi < count_m && (busy[mi] || room(mi) < static_cast<int>(group.size()))) ++mi;
      if (mi == count_m) return false;
      busy[mi] = true;
      chosen.push_back({mi, static_cast<int>(group.size())});
    }
    np.task_ids = n.geometry;
  } else if (n.per_machine > 0) {
    // The same number on each machine, from the most machines the node
    // may have down to the fewest.
    for (int count = std::max(n.max, n.min); count >= n.min && count >= 1; --count) {
      // Drops the machines gathered for a larger count that failed. With min 2, max 4 and three
      // machines that have room, the try for 4 finds 3 and the try for 3 succeeds.
      chosen.clear();
      for (size_t mi = 0; mi < count_m && static_cast<int>(chosen.size()) < count; ++mi)
        if (room(mi) >= n.per_machine) chosen.push_back({mi, n.per_machine});
      if (static_cast<int>(chosen.size()) >= count) break;
    }
    // Also catches a loop that never ran, which leaves chosen empty.
    if (static_cast<int>(chosen.size()) < std::max(1, n.min)) return false;
  } else if (n.instances > 0 && n.blocking != BLOCKING_UNSPECIFIED) {
    // As many as fit on each machine in order (unlimited), or whole
    // blocks of the factor, the last block what is left.
    int left = n.instances;
    int block = n.blocking == BLOCKING_FACTOR ? std::max(1, n.blocking_factor) : 1;
    for (size_t mi = 0; mi < count_m && left > 0; ++mi) {
      int r = room(mi);
      // With 10 instances, a factor of 4 and rooms 9 and 5, the first machine gets two blocks, 8,
      // and the second the last 2. A last block goes only where it fits whole.
      int take = n.blocking == BLOCKING_FACTOR ? (left <= block ? (r >= left ? left : 0) : (r / block) * block)
                                               : r;
      // Rounding down to blocks can still pass what is left: 5 left with room 8 gives 8, cut here
      // to 5.
      take = std::min(take, left);
      if (take <= 0) continue;
      chosen.push_back({mi, take});
      left -= take;
    }
    if (left > 0) return false;
  } else {
    // From the most machines the node may have down to the fewest, the
    // instances spread evenly.
    bool done = false;
    for (int count = std::max(n.max, n.min); count >= n.min && count >= 1 && !done; --count) {
      // With fewer instances than machines, some machine would get none, so the count goes down
      // first.
      if (n.instances > 0 && n.instances < count) continue;
      int per = n.instances > 0 ? n.instances / count : 1;
      int extra = n.instances > 0 ? n.instances % count : 0;
      chosen.clear();
      for (size_t mi = 0; mi < count_m && static_cast<int>(chosen.size()) < count; ++mi) {
        // The first `extra` machines chosen take one more: 7 instances on 3 machines become 3, 2
        // and 2. A machine with room for only 2 is passed over while 3 are wanted.
        int want = std::max(1, per + (static_cast<int>(chosen.size()) < extra ? 1 : 0));
        if (room(mi) < want) continue;
        // A node with no instances records 0 for the machine, though it needed room for 1 and is
        // charged 1 below.
        chosen.push_back({mi, n.instances > 0 ? want : 0});
      }
      done = static_cast<int>(chosen.size()) >= count;
    }
    if (!done) return false;
  }
  for (const auto& c : chosen) {
    taken[c.first] = true;
    used[c.first] += std::max(1, c.second);
    np.machines.push_back({machines_[c.first].name, c.second});
  }
  return true;
}

// Tries floating resources, then capacities, then the spread, and changes the snapshot last, so a
// refusal at any stage needs no undoing.
MatchResult Matcher::place(const StepView& s) {
  MatchResult out;
  for (const auto& f : s.floating) {
    auto have = rules_.floating_free.find(f.first);
    long long free = have != rules_.floating_free.end() ? have->second : 0;
    if (f.second > 0 && free < f.second) {
      out.reason = "floating resource " + f.first + ": " + std::to_string(f.second) + " wanted, " +
                   std::to_string(free) + " free";
      // A resource missing from the rules will not come free when steps end, so only a known one
      // counts as a capacity failure.
      out.for_capacity = have != rules_.floating_free.end();
      return out;
    }
  }
  // What each machine can take, per node, before anything is placed.
  std::vector<std::vector<int>> caps(s.nodes.size(), std::vector<int>(machines_.size(), 0));
  std::string first_why;
  std::string down_why;
  bool first_held = false;
  bool any_held = false;
  for (size_t ni = 0; ni < s.nodes.size(); ++ni)
    for (size_t mi = 0; mi < machines_.size(); ++mi) {
      std::string why;
      bool held = false;
      caps[ni][mi] = capacity(machines_[mi], s, s.nodes[ni], &why, &held);
      // A machine that takes no work says nothing about the step: its
      // reason counts only when every machine is like it.
      if (caps[ni][mi] == 0 && !machines_[mi].up) {
        if (down_why.empty()) down_why = why;
        continue;
      }
      // Keeps the first refusal in node order, then machine order, as the reason to report.
      if (caps[ni][mi] == 0 && first_why.empty()) {
        first_why = why;
        first_held = held;
      }
      // One machine with room, or one merely held, is enough to call a later failure a matter of
      // capacity.
      if (caps[ni][mi] > 0 || held) any_held = true;
    }
  if (first_why.empty()) first_why = down_why;
  std::vector<int> used(machines_.size(), 0);
  std::vector<bool> taken(machines_.size(), false);
  Placement p;
  // A step without nodes skips this loop and is placed with an empty placement.
  for (size_t ni = 0; ni < s.nodes.size(); ++ni) {
    NodePlacement np;
    if (!spread(s.nodes[ni], caps[ni], used, taken, np)) {
      out.reason = first_why.empty() ? "not enough machines are free" : first_why;
      // No refusal at all means the machines suit the step but are too few or too full, which is
      // capacity.
      out.for_capacity = first_why.empty() ? true : (first_held || any_held);
      return out;
    }
    p.nodes.push_back(np);
  }
  // Take what was placed out of the snapshot.
  nothing_known_ = false;
  for (size_t mi = 0; mi < machines_.size(); ++mi) {
    if (used[mi] == 0) continue;
    MachineView& m = machines_[mi];
    auto c = m.free_class.find(s.job_class);
    // An unlisted class on an all_classes machine has no count to lower; its free starters alone
    // track the use.
    if (c != m.free_class.end()) c->second -= used[mi];
    if (m.free_starters >= 0) m.free_starters -= used[mi];
    for (const auto& need : s.per_instance) m.free_res[need.first] -= need.second * used[mi];
    m.running[s.job_class] += used[mi];
    // Counts steps, not instances, so it goes up by one whatever used[mi] is.
    m.steps_here += 1;
    if (s.not_shared) m.exclusive = true;
    for (const AdapterNeed& a : s.adapters)
      for (AdapterView& av : m.adapters) {
        if (!sameName(av.name, a.network) && !sameName(av.network, a.network)) continue;
        if (av.exclusive || (a.exclusive && av.users > 0)) continue;
        // The adapter must have windows for all instances placed here: 3 instances at 2 windows
        // each need 6. The first that does is charged, and the break keeps it to one adapter per
        // need.
        if (a.user_space && av.free_windows < std::max(1, a.instances) * used[mi]) continue;
        av.users += 1;
        if (a.exclusive) av.exclusive = true;
        if (a.user_space) av.free_windows -= std::max(1, a.instances) * used[mi];
        break;
      }
  }
  // Floating amounts are for the step as a whole, so they are taken once, not per machine or
  // instance.
  for (const auto& f : s.floating) rules_.floating_free[f.first] -= f.second;
  out.placed = true;
  out.placement = p;
  return out;
}

}  // namespace cm
