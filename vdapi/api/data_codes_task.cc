// The vd_get_data rows of the task family (data_table.h). The family's
// owner fills kRows; an empty table answers no code.
#include "vdapi/api/data_table.h"

vd::DataCodeRows vd::taskDataCodes() { return {nullptr, 0}; }
