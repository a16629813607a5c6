// The matcher: given a snapshot of the machines (what is free on each)
// and one step at a time, it finds a placement or the first rule that
// fails, and takes what it placed out of the snapshot so that the next
// step sees it held. No sockets, no locks of its own: the negotiator
// cycle, the tests and the benchmark call it on a snapshot they own.
#ifndef NEGOTIATOR_MATCHER_H
#define NEGOTIATOR_MATCHER_H

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "negotiator/dispatch.h"

class JobStep;
class VdMachine;
struct EXPR;

namespace cm {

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
  double load = 0;
};

struct NodeView {
  int min = 1;
  int max = 1;
  int instances = 0;  // the non-master instances over the node's machines
  std::shared_ptr<EXPR> requirements;  // null: none
};

struct StepView {
  std::string id;
  const JobStep* step = nullptr;  // for expressions; may be null
  std::string job_class;
  std::vector<NodeView> nodes;
  std::set<std::string> rejected;  // machines in the reject memory
};

struct MatchResult {
  bool placed = false;
  Placement placement;
  std::string reason;  // the first failing rule, when not placed
};

class Matcher {
 public:
  // `machines` in the order they are offered (highest priority first).
  explicit Matcher(std::vector<MachineView> machines);
  // Places `s` and takes its slots and starters out of the snapshot, or
  // says why it cannot run now.
  MatchResult place(const StepView& s);
  const std::vector<MachineView>& machines() const { return machines_; }

 private:
  // Instances of `s` machine `m` can take now; 0 with *why when none.
  int capacity(const MachineView& m, const StepView& s, const NodeView& n, std::string* why) const;

  std::vector<MachineView> machines_;
};

// The shared form of a scanned expression; null for an empty text, and
// null with *bad set when the text does not scan.
std::shared_ptr<EXPR> scanShared(const std::string& text, bool* bad);

}  // namespace cm

#endif
