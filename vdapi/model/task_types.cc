/*
 * Lists the node, task, adapter, status, usage and credential classes by wire type code, each with
 * a function that creates one and a function that returns its field table. The list can be walked
 * as it stands, or installed into the type registry once per process.
 */
#include "vdapi/model/task_types.h"

#include <mutex>

#include "vdapi/model/adapter.h"
#include "vdapi/model/adapter_req.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/field.h"
#include "vdapi/model/node.h"
#include "vdapi/model/status.h"
#include "vdapi/model/usage.h"
#include "vdapi/model/usage_cpu.h"

namespace {

template <class T>
Context* make() {
  return new T();
}

// The table is reached through a function, so listing a class in kTypes does not build its field
// table; that happens when the entry's function is first called.
template <class T>
const vd::FieldTable* tableOf() {
  return &T::fieldTable();
}

const vd::ModelType kTypes[] = {
    {kTypeCredential, make<Credential>, tableOf<Credential>},
    {kTypeNode, make<Node>, tableOf<Node>},
    {kTypeNodeMachineUsage, make<NodeMachineUsage>, tableOf<NodeMachineUsage>},
    {kTypeTask, make<Task>, tableOf<Task>},
    {kTypeTaskInstance, make<TaskInstance>, tableOf<TaskInstance>},
    {kTypeResourceReq, make<VdResourceReq>, tableOf<VdResourceReq>},
    {kTypeAdapterReq, make<AdapterReq>, tableOf<AdapterReq>},
    {vd::kTypeVdAdapter, make<VdAdapter>, tableOf<VdAdapter>},
    {vd::kTypeVdSwitchAdapter, make<VdSwitchAdapter>, tableOf<VdSwitchAdapter>},
    {vd::kTypeAdapterUsage, make<AdapterUsage>, tableOf<AdapterUsage>},
    {kTypeStatus, make<Status>, tableOf<Status>},
    {kTypeDispatchUsage, make<DispatchUsage>, tableOf<DispatchUsage>},
    {vd::kTypeEventUsage, make<EventUsage>, tableOf<EventUsage>},
    {kTypeCpuUsage, make<CpuUsage>, tableOf<CpuUsage>},
};

}  // namespace

const vd::ModelType* vd::taskModelTypes(int* count) {
  *count = static_cast<int>(sizeof kTypes / sizeof kTypes[0]);
  return kTypes;
}

// A factory already there (a daemon's replacement) stays.
void vd::installTaskTypes() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so each returns with the factories
  // in place.
  std::call_once(once, [] {
    for (const ModelType& t : kTypes) {
      // contextFactory makes the registry install its own classes first, so a type the library
      // already covers also counts as taken.
      if (contextFactory(t.type) == nullptr) setContextFactory(t.type, t.factory);
      // The names are registered even when the factory was kept, since a replacement still needs
      // the attributes of the class known.
      registerFieldNames(t.table());
    }
  });
}
