#include "vdapi/model/query_filter.h"

#include "vdapi/model/step.h"

int vd::queryAnswerEnableRoute(int queryFlags, Vector<string>& stepIds, Element* child) {
  if (queryFlags & (0x1 | 0x2)) return 1;
  if ((queryFlags & 0x8) && !(queryFlags & (0x20 | 0x800))) return 1;
  if (!(queryFlags & (0x4 | 0x20 | 0x800))) return 1;
  if (child == nullptr || child->sub_type() != kTypeStep) return 1;
  const string& id = static_cast<Step*>(child)->id();
  for (int i = 0; i < stepIds.size(); ++i) {
    if (stepIds[i] == id) return 1;
  }
  return 0;
}
