// The factories and field tables of the node, task, adapter, status, usage
// and credential classes, for the type registry: decoders create these
// objects by their wire type code.
#ifndef VDAPI_MODEL_TASK_TYPES_H
#define VDAPI_MODEL_TASK_TYPES_H

#include "vdapi/model/type_registry.h"

namespace vd {

struct FieldTable;

struct ModelType {
  int type;
  ContextFactory factory;
  const FieldTable* (*table)();
};

// The classes of this family, `*count` entries. Static; any thread. The
// registry's own start-up may walk it (it must not call installTaskTypes,
// which goes through the registry).
const ModelType* taskModelTypes(int* count);

// Installs the factories of taskModelTypes that no one installed yet and
// names their attributes. Idempotent and thread-safe; call before the
// first decode of such an object (a daemon's start-up, tests).
void installTaskTypes();

}  // namespace vd

#endif
