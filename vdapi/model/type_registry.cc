/*
 * Maps wire type codes to the functions that create the objects, in a fixed array of atomic
 * pointers indexed by code. Each lookup or replacement checks the range and then makes sure the
 * library's own classes are in, so callers need no separate set-up call for those. Lookups take no
 * lock of their own beyond that one-time step.
 */
#include "vdapi/model/type_registry.h"

#include <atomic>
#include <mutex>

#include "vdapi/model/cluster_info.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/field.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/return_data.h"
#include "vdapi/model/rusage.h"
#include "vdapi/model/task_vars.h"

namespace {

// Static storage starts out zeroed, so a code nobody registered reads as null, meaning no factory.
std::atomic<vd::ContextFactory> factories[vd::kMaxTypeCode];

template <class T>
Context* make() {
  return new T();
}

// For classes whose constructor takes an integer; the code is a template argument because a
// ContextFactory takes no parameters.
template <class T, int Code>
Context* makeWith() {
  return new T(Code);
}

void installLibraryTypes() {
  const struct {
    int type;
    vd::ContextFactory factory;
    const vd::FieldTable* table;
  } kLibrary[] = {
      {kTypeContext, make<Context>, nullptr},
      {kTypeQueryParms, makeWith<QueryParms, kTypeQueryParms>, &QueryParms::fieldTable()},
      {kTypeCkptParms, make<CkptParms>, &CkptParms::fieldTable()},
      {kTypeLimit, make<VdLimit>, &VdLimit::fieldTable()},
      {kTypeRemoteCmdParms, make<RemoteCmdParms>, &RemoteCmdParms::fieldTable()},
      {kTypeReturnData, makeWith<ReturnData, 0>, &ReturnData::fieldTable()},
      {kTypeQclassReturnData, makeWith<QclassReturnData, 0>, &QclassReturnData::fieldTable()},
      {kTypeMoveReturnData, makeWith<MoveReturnData, 0>, &MoveReturnData::fieldTable()},
      {kTypeClusterInfo, make<ClusterInfo>, &ClusterInfo::fieldTable()},
      {kTypeTaskVars, make<TaskVars>, &TaskVars::fieldTable()},
      {kTypeRusage, make<Rusage>, &Rusage::fieldTable()},
  };
  // CmdParms gets its attribute names registered but no factory here.
  vd::registerFieldNames(&CmdParms::fieldTable());
  for (const auto& t : kLibrary) {
    // Stores straight into the array: setContextFactory would enter ensureInstalled again while
    // its call_once is still running, and deadlock.
    factories[t.type].store(t.factory, std::memory_order_relaxed);
    if (t.table) vd::registerFieldNames(t.table);
  }
}

// The library's own classes are installed on first use, so that a daemon's
// replacement, made at start-up, comes after them and stays.
void ensureInstalled() {
  static std::once_flag once;
  std::call_once(once, installLibraryTypes);
}

}  // namespace

vd::ContextFactory vd::setContextFactory(int type, ContextFactory factory) {
  if (type < 0 || type >= kMaxTypeCode) return nullptr;
  // Must come before the exchange, or a later first use would install the library's factory over
  // the one set here.
  ensureInstalled();
  return factories[type].exchange(factory);
}

vd::ContextFactory vd::contextFactory(int type) {
  if (type < 0 || type >= kMaxTypeCode) return nullptr;
  ensureInstalled();
  return factories[type].load(std::memory_order_relaxed);
}

Context* vd::allocateContext(int type) {
  // The pointer is loaded once, so the factory tested is the one called even if another thread
  // replaces it in between.
  ContextFactory f = contextFactory(type);
  return f ? f() : nullptr;
}
