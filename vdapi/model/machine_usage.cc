/*
 * Holds one reference on each dispatch usage from addDispatchUsage until the destructor, so the
 * listed pointers stay valid in between. Nulls are never listed, so the destructor needs no test.
 */
#include "vdapi/model/machine_usage.h"

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/usage.h"

MachineUsage::~MachineUsage() {
  for (DispatchUsage* u : dispatch_usages_) u->rel_ref("virtual MachineUsage::~MachineUsage()");
}

void MachineUsage::addDispatchUsage(DispatchUsage* usage) {
  static const char* const kFn = "void MachineUsage::addDispatchUsage(DispatchUsage*)";
  if (!usage) return;
  int n = usage->get_ref(kFn);
  dprintfx(D_LOCKING, "%s: DispatchUsage reference count incremented to %d\n", kFn, n);
  dispatch_usages_.push_back(usage);
}
