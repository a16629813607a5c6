/*
 * Keeps the machines of a step paired with their statuses and carries the pairs over a stream.
 * Encoding writes a name and then a status for each machine the route scope admits. Decoding takes
 * them back one attribute at a time, with decoding_ holding the machine between its name and its
 * status, so the name must come first.
 */
#include "vdapi/model/step_machines.h"

#include <rpc/xdr.h>

#include <atomic>

#include "vdapi/log/dprintf.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/net/vd_stream.h"

namespace {
// Atomic because any thread may read it during a decode while it is being set.
std::atomic<bool> keep_unresolved{false};
}  // namespace

void vd::setKeepUnresolvedMachines(bool on) { keep_unresolved.store(on); }
bool vd::keepUnresolvedMachines() { return keep_unresolved.load(); }

void StepMachineList::addMachine(VdMachine* machine, Status* status) {
  if (machine == nullptr) {
    delete status;
    return;
  }
  machine->incr_ref();
  Link* cursor = nullptr;
  insert_last(machine, status ? status : new Status(), cursor);
}

void StepMachineList::clearMachines() {
  // The query cursor would otherwise point at a link that is about to be deleted.
  query_cursor_ = nullptr;
  while (AttributedAssociation* a = list().delete_first()) {
    delete a->attribute;
    a->object->decr_ref();
    delete a;
  }
}

Status* StepMachineList::statusOf(const char* name) {
  Link* cursor = nullptr;
  while (AttributedAssociation* a = list().next(cursor)) {
    if (a->object->name() == name) return a->attribute;
  }
  return nullptr;
}

VdMachine* StepMachineList::queryFirstMachine() {
  query_cursor_ = nullptr;
  return queryNextMachine();
}

VdMachine* StepMachineList::queryNextMachine() {
  AttributedAssociation* a = list().next(query_cursor_);
  return a ? a->object : nullptr;
}

int StepMachineList::routeContent(VdStream& s) {
  if (s.decoding()) {
    clearMachines();
    // Forgets a machine left over from a decode that stopped after a name, so that the next status
    // is not given to it.
    decoding_ = nullptr;
  }
  return Context::routeContent(s);
}

int StepMachineList::encode(VdStream& s) {
  vd::RouteScope* scope = vd::RouteScope::current();
  Link* cursor = nullptr;
  while (AttributedAssociation* a = list().next(cursor)) {
    // Name and status are skipped together, so the receiver does not pair a status with the wrong
    // machine.
    if (scope != nullptr && !scope->enableRoute(a->object)) continue;
    int spec = vd::kStepMachineName;
    StringElement name(a->object->name());
    if (!xdr_int(s.xdrs(), &spec) || !name.route(s)) return 0;
    spec = vd::kStepMachineStatus;
    if (!xdr_int(s.xdrs(), &spec) || !a->attribute->route(s)) return 0;
  }
  return 1;
}

int StepMachineList::decode(VD_Specification spec, VdStream& s) {
  if (spec != vd::kStepMachineName && spec != vd::kStepMachineStatus) return Context::decode(spec, s);
  Element* value = nullptr;
  if (!Element::route_decode(s, value)) return 0;
  if (spec == vd::kStepMachineName) {
    string name;
    // An element that is not a string leaves the name empty, which resolves to no machine.
    if (value->type() == kTypeString) value->to_string(name);
    vd::freeElement(value);
    Machine* m = nullptr;
    if (name.length() > 0) {
      m = vd::keepUnresolvedMachines() ? Machine::get_recorded_machine(name.c_str())
                                       : Machine::get_machine(name.c_str());
    }
    decoding_ = dynamic_cast<VdMachine*>(m);
    if (decoding_ == nullptr && !vd::keepUnresolvedMachines()) {
      dprintfx(D_ALWAYS, "%s: the step's machine \"%s\" is not known; its status is dropped.\n", dprintf_command(),
               name.c_str());
    }
    return 1;
  }
  Status* status = dynamic_cast<Status*>(value);
  if (status == nullptr || decoding_ == nullptr) {
    vd::freeElement(value);
    // A status without a machine is dropped and the decode goes on; an element that is no Status
    // at all fails it.
    return status != nullptr;
  }
  addMachine(decoding_, status);
  // Each name serves one status; a second one in a row would be dropped.
  decoding_ = nullptr;
  return 1;
}
