// The matcher: given a snapshot of the machines (what is free on each)
// and one step at a time, it finds a placement or the first rule that
// fails, and takes what it placed out of the snapshot so that the next
// step sees it held. No sockets, no locks of its own: the negotiator
// cycle, the tests and the benchmark call it on a snapshot they own.
#ifndef NEGOTIATOR_MATCHER_H
#define NEGOTIATOR_MATCHER_H

#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "negotiator/dispatch.h"

class JobStep;
class VdMachine;
struct EXPR;

namespace cm {

constexpr double kNever = std::numeric_limits<double>::infinity();

// One adapter of a machine as the matcher sees it.
struct AdapterView {
  std::string name;
  std::string network;    // its network type
  int free_windows = -1;  // user-space windows free; negative: none (no switch adapter)
  int users = 0;          // steps placed on it
  bool exclusive = false; // a step holds it to itself
};

struct MachineView {
  std::string name;
  // The machine daemon is up and its state takes work (neither Drain,
  // Flush nor Suspend, its startd flag set).
  bool up = true;
  const VdMachine* record = nullptr;  // for expressions; may be null
  int free_starters = -1;             // negative: no limit
  bool all_classes = false;           // offers every class
  std::map<std::string, int> free_class;  // free slots by class
  std::set<std::string> drained;      // classes drained here
  std::shared_ptr<EXPR> start;        // the machine's START, null for none
  std::string mode;                   // its run policy's MACHINE_MODE ("" none)
  double load = 0;
  double prio = 0;                    // MACHPRIO (higher is offered first)
  // Consumable resources scheduled by: the free amount by name. A name
  // missing here is one the machine does not have.
  std::map<std::string, long long> free_res;
  // Task instances holding the machine, by class (START_CLASS counts
  // them), and the steps holding it.
  std::map<std::string, int> running;
  int steps_here = 0;
  // A step holds the machine to itself (node usage not_shared).
  bool exclusive = false;
  std::vector<AdapterView> adapters;
};

struct NodeView {
  int min = 1;
  int max = 1;
  int instances = 0;  // the non-master instances over the node's machines
  std::shared_ptr<EXPR> requirements;  // null: none
  // How the instances spread: evenly over the machines (unspecified),
  // as many per machine as fit (unlimited), in blocks of `blocking_factor`,
  // or as the groups of a task geometry (each group's task ids on one
  // machine of its own).
  int blocking = 0;  // Blocking of step_enums.h
  int blocking_factor = 0;
  std::vector<std::vector<int>> geometry;
  // tasks_per_node: each machine of the node runs this many (0: the
  // instances above are a total).
  int per_machine = 0;
};

// What a step needs of a network: an adapter of that network (by adapter
// name or network type), in user space one window per instance there.
struct AdapterNeed {
  std::string network;
  bool user_space = false;
  bool exclusive = false;  // not shared with other steps
  int instances = 1;
};

struct StepView {
  std::string id;
  const JobStep* step = nullptr;  // for expressions; may be null
  std::string job_class;
  std::vector<NodeView> nodes;
  std::set<std::string> rejected;  // machines in the reject memory
  // Consumables each task instance takes on its machine, and the
  // cluster's floating ones the step takes in all.
  std::map<std::string, long long> per_instance;
  std::map<std::string, long long> floating;
  bool not_shared = false;  // its machines run no other step meanwhile
  // What it asks of every machine's figures (vd::imageSizeFits,
  // vd::execSpaceFits, vd::machineModeAdmits): KB, Step::largePage().
  long long image_size = 0;
  int large_page = 0;
  long long exec_size = 0;
  bool interactive = false;
  std::vector<AdapterNeed> adapters;
  std::string reservation;  // bound to it ("" none)
  // When its hard wall-clock limit would end it were it started now
  // (wall-clock seconds); kNever without one.
  double end = kNever;
};

// A reservation as the matcher sees it (wall-clock seconds).
struct ReservationView {
  std::string id;
  int state = 0;  // ReservationState
  double start = 0;
  double end = 0;
  std::set<std::string> machines;
};

// What holds over the whole snapshot.
struct MatchRules {
  // START_CLASS: class -> (class or "allclasses", limit) pairs.
  std::map<std::string, std::vector<std::pair<std::string, int>>> start_class;
  std::map<std::string, long long> floating_free;
  std::vector<ReservationView> reservations;
  bool reservation_can_be_exceeded = false;
};

struct MatchResult {
  bool placed = false;
  Placement placement;
  std::string reason;  // the first failing rule, when not placed
  // The step failed on what is held now, not on what the machines are:
  // it could run once running steps end (backfill plans for it).
  bool for_capacity = false;
};

class Matcher {
 public:
  // `machines` in the order they are offered (highest priority first).
  explicit Matcher(std::vector<MachineView> machines, MatchRules rules = MatchRules());
  // Places `s` and takes its slots, starters and consumables out of the
  // snapshot, or says why it cannot run now.
  MatchResult place(const StepView& s);
  const std::vector<MachineView>& machines() const { return machines_; }
  const MatchRules& rules() const { return rules_; }
  // Backfill: the machines a waiting step is planned on from `start`
  // (wall-clock seconds). A later step may use them only when it ends
  // before then.
  void setShadow(std::set<std::string> machines, double start);
  // The START_CLASS rule of class `cls`, given before a step of that
  // class is placed (a class with none needs none).
  void setStartClass(const std::string& cls, std::vector<std::pair<std::string, int>> limits);
  // No machine can take any step that needs machines: each is down or
  // has no free starter and no free slot of any class left.
  bool takesNothing() const;

 private:
  // Instances of `s` machine `m` can take now; 0 with *why when none.
  int capacity(const MachineView& m, const StepView& s, const NodeView& n, std::string* why, bool* held) const;
  bool spread(const NodeView& n, const std::vector<int>& caps, std::vector<int>& used, std::vector<bool>& taken,
              NodePlacement& np) const;

  std::vector<MachineView> machines_;
  MatchRules rules_;
  // rules_.reservations by id and by each machine they hold (indices, in
  // the vector's order), so that a machine tried costs its own
  // reservations, not every reservation's.
  std::unordered_map<std::string, size_t> reservation_by_id_;
  std::unordered_map<std::string, std::vector<size_t>> reservations_of_;
  std::set<std::string> shadow_;
  double shadow_start_ = kNever;
  // takesNothing() is worked out again only after a placement.
  mutable bool nothing_known_ = false;
  mutable bool nothing_ = false;
};

// The shared form of a scanned expression; null for an empty text, and
// null with *bad set when the text does not scan.
std::shared_ptr<EXPR> scanShared(const std::string& text, bool* bad);

// A task geometry "{(0,1) (3,2)}" as its groups of task ids; false when
// it does not read (every id from 0 up once).
bool parseGeometry(const std::string& text, std::vector<std::vector<int>>* groups);

}  // namespace cm

#endif
