/*
 * Binds the machines of a step and accepts it unchecked when it arrives under the starter's own
 * job step transaction; other steps get the base class's check.
 */
#include "starter/starter_step.h"

#include "vdapi/framework/trans_action.h"
#include "vdapi/model/route_word.h"
#include "vdapi/sync/thread.h"

int StarterStep::verify_content() {
  Thread* self = Thread::currentThread();
  TransAction* running = self ? self->runningTransaction() : nullptr;
  if (running && running->routeFlag() == vd::kRouteStarterJobStep) {
    bindMachines();
    return 1;
  }
  return Step::verify_content();
}
