// The vd_get_data rows of machines, clusters, floating resources, classes,
// reservations and the multicluster description.
#include "vdapi/api/data_table.h"

vd::DataCodeRows vd::machineDataCodes() { return {nullptr, 0}; }
