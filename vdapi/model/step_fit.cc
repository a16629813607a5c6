/*
 * Weighs a step's demands against one machine and counts the initiators and tasks a node or step
 * needs, changing none of the objects it reads. Negative machine figures count as 0, and counts
 * are kept in 64 bits and cut to the int range only on return. Both counting functions prefer a
 * node's initiator count and fall back on its non-master instances when that count is 0 or less.
 */
#include "vdapi/model/step_fit.h"

#include <algorithm>

#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_enums.h"
#include "vdapi/model/task.h"
#include "vdapi/model/vd_machine.h"

namespace vd {

namespace {

// The node's task instances, the master task's left out.
long long nonMasterInstances(Node& node) {
  long long n = 0;
  UiLink<Task>* tc = nullptr;
  while (Task* t = node.tasks().list().next(tc))
    if (!t->isMaster()) n += std::max(0, t->numTasks());
  return n;
}

}  // namespace

bool imageSizeFits(const VdMachine& machine, long long image_size, int large_page) {
  // With LARGE_PAGE_M the offer is 0, so only an image size of 0 or less fits.
  long long offer = large_page == LARGE_PAGE_M ? 0 : std::max(0LL, machine.swapSpace());
  return offer >= image_size;
}

bool execSpaceFits(const VdMachine& machine, long long exec_size) {
  return std::max(0LL, machine.disk()) >= exec_size;
}

ModeVerdict machineModeAdmits(const string& mode, bool interactive) {
  if (!interactive && mode == "interactive") return ModeVerdict::kOnlyInteractive;
  if (interactive && mode == "batch") return ModeVerdict::kOnlyBatch;
  return ModeVerdict::kAdmits;
}

int nodeMachineNeed(Node& node) {
  if (node.initiatorCount() > 0) return node.initiatorCount();
  long long spread = std::max({node.minInstances(), node.maxInstances(), 1});
  // Adding spread - 1 rounds the division up: 10 instances with minInstances 2 and maxInstances 4
  // give a spread of 4 and (10 + 3) / 4 = 3.
  long long need = (nonMasterInstances(node) + spread - 1) / spread;
  return static_cast<int>(std::min<long long>(std::max(1LL, need), 0x7fffffff));
}

int stepMinimumTasks(JobStep& step) {
  long long total = 0;
  UiLink<Node>* nc = nullptr;
  while (Node* node = step.nodes().list().next(nc)) {
    if (node->initiatorCount() > 0) {
      // An initiator count of 4 with minInstances 3 adds 12; minInstances 0 still counts as one
      // machine and adds 4.
      total += static_cast<long long>(node->initiatorCount()) * std::max(1, node->minInstances());
    } else {
      total += nonMasterInstances(*node);
    }
  }
  return static_cast<int>(std::min<long long>(total, 0x7fffffff));
}

}  // namespace vd
