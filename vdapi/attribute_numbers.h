// The two numberings of the data model's fields, kept apart on purpose:
// attribute numbers (`VD_Specification`) name a context's attributes on the
// wire and in stored records; data codes name what `vd_get_data` can read
// from a query answer. A data code is mapped to an accessor, never to an
// attribute number.
#ifndef VDAPI_ATTRIBUTE_NUMBERS_H
#define VDAPI_ATTRIBUTE_NUMBERS_H

#include "vdapi/model/attrs_job.h"
#include "vdapi/model/attrs_task.h"
#include "vdapi/model/attrs_machine.h"
#include "vdapi/api/data_codes.h"

#endif
