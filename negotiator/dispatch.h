// The dispatch the central manager attaches to a step it starts, and the
// JobStart body that carries it to the step's queue daemon.
//
// A placement names, per node of the step, the machines it runs on with
// the number of task instances each gets. The first machine of the first
// node is machine 0: the master task's instance runs there. The step's
// own copy gets the dispatch time, the machine list (each machine once,
// machine 0 first, a Status of state 0 each), each node's machine usages
// and each task's instances; nothing else of the step changes.
//
// The JobStart body is the step id and the step under 0x32000003, written
// with the stream's list update mode at 1 (lists updated by key) and only
// the dispatch attributes selected: the queue daemon decodes it into its
// own step, whose parsed data (requirements, counts, task variables) must
// stay as it is.
#ifndef NEGOTIATOR_DISPATCH_H
#define NEGOTIATOR_DISPATCH_H

#include <string>
#include <utility>
#include <vector>

class Step;
class VdStream;

namespace cm {

struct NodePlacement {
  // Machine name and the instances of the node's non-master tasks there.
  std::vector<std::pair<std::string, int>> machines;
  // A task geometry's ids, one group per machine above; empty: the
  // instances are numbered in machine order.
  std::vector<std::vector<int>> task_ids;
};

struct Placement {
  std::vector<NodePlacement> nodes;  // by the step's node order
  // The machines of every node, each once, machine 0 first.
  std::vector<std::string> machineList() const;
};

// Drops any earlier dispatch of `step` and attaches `p` with
// `dispatch_time`. "" on success; otherwise the fault (the placement does
// not fit the step's nodes, or the master check failed: both machine
// lists were logged), with the step's dispatch data removed again.
std::string attachDispatch(Step& step, const Placement& p, int dispatch_time);
// Removes what a dispatch attached to `step`; its reservation binding
// stays (the library's removeDispatchData clears it with the rest).
void clearDispatch(Step& step);

// The JobStart route word: written by the central manager to a queue
// daemon, code 3.
constexpr int kJobStartWord = 0x32000003;

// Writes the step id and the step (dispatch attributes only, list update
// mode 1, restored afterwards) under kJobStartWord, without the end of
// record. False on a write failure.
bool writeJobStart(VdStream& s, Step& step);

}  // namespace cm

#endif
