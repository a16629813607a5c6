/*
 * Both overloads let the flags settle what they can and look an id up only for a step the flags
 * restrict, in a hash set or by a linear scan.
 */
#include "vdapi/model/query_filter.h"

#include "vdapi/model/step.h"

namespace {

// Whether the flags let every element through, so no step is looked up.
bool everythingGoes(int queryFlags, Element* child) {
  if (queryFlags & (0x1 | 0x2)) return true;
  if ((queryFlags & 0x8) && !(queryFlags & (0x20 | 0x800))) return true;
  if (!(queryFlags & (0x4 | 0x20 | 0x800))) return true;
  // A null or non-step child passes here, which is what makes the callers' cast to Step valid.
  return child == nullptr || child->sub_type() != kTypeStep;
}

}  // namespace

int vd::queryAnswerEnableRoute(int queryFlags, const StepIdSet& stepIds, Element* child) {
  if (everythingGoes(queryFlags, child)) return 1;
  return stepIds.count(static_cast<Step*>(child)->id()) > 0 ? 1 : 0;
}

int vd::queryAnswerEnableRoute(int queryFlags, Vector<string>& stepIds, Element* child) {
  if (everythingGoes(queryFlags, child)) return 1;
  const string& id = static_cast<Step*>(child)->id();
  for (int i = 0; i < stepIds.size(); ++i) {
    if (stepIds[i] == id) return 1;
  }
  return 0;
}
