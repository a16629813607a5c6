// What a step asks of one machine, read the same way by the central
// manager's matcher and by vdq -s, so that the analysis tells a user the
// rules the matcher applies: the memory for the step's image, the room
// for its executables in the execute directory, the machine's mode, and
// how many initiators (task slots) a node needs per machine.
#ifndef VDAPI_MODEL_STEP_FIT_H
#define VDAPI_MODEL_STEP_FIT_H

#include "vdapi/base/vd_string.h"

class JobStep;
class Node;
class VdMachine;

namespace vd {

// True when `machine` offers the memory of an image of `image_size` KB:
// its free paging space (VirtualMemory, KB; negative as 0), none at all
// for `large_page` LARGE_PAGE_M (this cluster has no policy that
// counts large pages).
bool imageSizeFits(const VdMachine& machine, long long image_size, int large_page);

// True when the free space of `machine`'s execute directory (Disk, KB;
// negative as 0) holds `exec_size` KB (Step::execSize()).
bool execSpaceFits(const VdMachine& machine, long long exec_size);

// Whether a machine whose run policy gives the job-type text `mode`
// ("batch", "interactive", anything else) takes a step of an interactive
// (true) or batch job.
enum class ModeVerdict { kAdmits, kOnlyInteractive, kOnlyBatch };
ModeVerdict machineModeAdmits(const string& mode, bool interactive);

// The initiators `node` needs on each machine it takes: its
// tasks_per_node (Node::initiatorCount) when above 0, else its non-master
// task instances spread over max(minInstances, maxInstances, 1) machines,
// rounded up. 1 at least.
int nodeMachineNeed(Node& node);

// The fewest task instances `step` can start with: need x minInstances
// (at least 1) for each node given by tasks_per_node, plus the non-master
// instances of every other node. 0 for a step without tasks.
int stepMinimumTasks(JobStep& step);

}  // namespace vd

#endif
