// The C query interface over the query objects (query.h):
//   q = vd_query(kind); vd_set_request(q, flags, list, 0);
//   obj = vd_get_objs(q, daemon, host, &count, &status);
//   ... vd_get_data(obj, code, &value) ... obj = vd_next_obj(q);
//   vd_free_objs(q); vd_deallocate(q);
// Kinds: 0 jobs, 1 machines, 3 the cluster, 6 classes, 7 reservations,
// 8 the multicluster description. Daemons: 0 machine daemon, 1 queue
// daemon, 2 central manager.
#ifndef VDAPI_CLIENT_QUERY_API_H
#define VDAPI_CLIENT_QUERY_API_H

#include "vdapi/api/data_codes.h"

typedef void VD_element;

// A new query handle of `kind`; null for an unknown kind or when the
// process object cannot be made (vd_error(NULL, 1) tells why).
VD_element* vd_query(int kind);

// Adds a selection (see VdQuery::setRequest); negative when refused.
int vd_set_request(VD_element* query, int flags, char** list, int reserved);

// Sends the query; the first object, or null. *count the number of
// objects; *status 0, -6 when nothing matched, another negative value
// when the daemon gave no answer (vd_error(NULL, 1) tells why).
VD_element* vd_get_objs(VD_element* query, int daemon, char* host, int* count, int* status);

// The next object, null after the last.
VD_element* vd_next_obj(VD_element* query);

// Reads one value of an object the query answered (see
// vdapi/api/data_table.h for the delivered forms). 0 when delivered;
// -6 when the object has nothing for the code; -1 for a code the table
// does not know, or null arguments. The code must be one of the object's
// kind (the object carries no kind the call could check).
int vd_get_data(VD_element* object, enum VdDataCode code, void* value);

// Frees the answer (the objects); the handle stays usable.
int vd_free_objs(VD_element* query);
// Frees the handle and its answer.
int vd_deallocate(VD_element* query);

#endif
