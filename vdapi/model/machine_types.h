// The factories and field tables of the machine, cluster, reservation,
// class and command-record classes, for the type registry: decoders
// create these objects by their wire type code.
#ifndef VDAPI_MODEL_MACHINE_TYPES_H
#define VDAPI_MODEL_MACHINE_TYPES_H

#include "vdapi/model/type_registry.h"

namespace vd {

struct FieldTable;

struct MachineModelType {
  int type;
  const char* name;
  ContextFactory factory;
  const FieldTable* (*table)();
};

// The classes of this family, `*count` entries. Static; any thread.
const MachineModelType* machineModelTypes(int* count);

// Installs the factories of machineModelTypes that no one installed yet
// (a daemon's replacement stays) and names their attributes. Idempotent
// and thread-safe. The machine index runs it before main, so every program
// that uses machines decodes these classes.
void installMachineTypes();

}  // namespace vd

#endif
