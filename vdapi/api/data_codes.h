// Data codes of the C query interface (`vd_get_data`).
#ifndef VDAPI_API_DATA_CODES_H
#define VDAPI_API_DATA_CODES_H

#endif
