/*
 * Puts a C interface over the query objects, with queries and answered objects both held by the
 * caller as untyped pointers. Calls on a query turn the handle back into a VdQuery and pass the
 * work on; the objects it answers leave through forCaller. vd_get_data depends on that step, since
 * a table row reads the object through the bare address it is given.
 */
#include "vdapi/client/query_api.h"

#include "vdapi/api/data_table.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_kinds.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_class.h"
#include "vdapi/model/vd_machine.h"

namespace {

// The handle must have been a VdQuery* when it became a void*. vd_query keeps to this by returning
// its VdQuery* variable, not a pointer to the derived class.
VdQuery* asQuery(VD_element* handle) { return static_cast<VdQuery*>(handle); }

// The caller gets each object as a pointer to its own class, the form the
// data table's accessors take.
VD_element* forCaller(Element* e) {
  if (e == nullptr) return nullptr;
  switch (e->sub_type()) {
    case kTypeJob:
      return static_cast<Job*>(e);
    case kTypeStep:
      return static_cast<Step*>(e);
    case kTypeMachine:
      return static_cast<VdMachine*>(e);
    case kTypeCluster:
      return static_cast<VdCluster*>(e);
    case kTypeMCluster:
      return static_cast<VdMCluster*>(e);
    case kTypeClass:
      return static_cast<VdClass*>(e);
    case kTypeReservation:
      return static_cast<Reservation*>(e);
  }
  return e;
}

}  // namespace

VD_element* vd_query(int kind) {
  VdError* err = nullptr;
  if (vd::ensureApiProcess(&err) == nullptr) {
    vd::setLastReport(err);
    return nullptr;
  }
  VdQuery* q = nullptr;
  // The constructor may throw a VdError*, which must not cross a C interface: it becomes the last
  // report and a null handle.
  try {
    q = makeQuery(kind);
  } catch (VdError* e) {
    vd::setLastReport(e);
    return nullptr;
  }
  if (q == nullptr) {
    vd::setLastReport(new VdError(1, D_ALWAYS | D_NOHEADER, "There is no query of kind %d.\n", kind));
  }
  return q;
}

int vd_set_request(VD_element* query, int flags, char** list, int reserved) {
  if (query == nullptr) return -1;
  return asQuery(query)->setRequest(flags, list, reserved, 0);
}

// Without a query the outputs are still set, count to 0 and status to -1, so the caller finds no
// stale values in them.
VD_element* vd_get_objs(VD_element* query, int daemon, char* host, int* count, int* status) {
  if (query == nullptr) {
    if (count != nullptr) *count = 0;
    if (status != nullptr) *status = vd::kQueryRefused;
    return nullptr;
  }
  return forCaller(asQuery(query)->getObjs(daemon, host, count, status));
}

VD_element* vd_next_obj(VD_element* query) {
  if (query == nullptr) return nullptr;
  return forCaller(asQuery(query)->nextObj());
}

int vd_get_data(VD_element* object, enum VdDataCode code, void* value) {
  if (object == nullptr || value == nullptr) return vd::kDataBadCode;
  const SimpleVector<const vd::DataCodeRow*>& all = vd::allDataCodes();
  for (int i = 0; i < all.size(); ++i) {
    const vd::DataCodeRow* row = const_cast<SimpleVector<const vd::DataCodeRow*>&>(all)[i];
    if (row->code == code) return row->get(object, value);
  }
  return vd::kDataBadCode;
}

int vd_free_objs(VD_element* query) {
  if (query == nullptr) return -1;
  asQuery(query)->freeObjs();
  return 0;
}

int vd_deallocate(VD_element* query) {
  if (query == nullptr) return -1;
  // The virtual destructor lets this base pointer delete whichever kind makeQuery built.
  delete asQuery(query);
  return 0;
}
