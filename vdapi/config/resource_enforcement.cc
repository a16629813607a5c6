/*
 * Compares parseBool's result with exactly 1, so its other results all count as false.
 */
#include "vdapi/config/resource_enforcement.h"

#include "vdapi/config/configuration.h"
#include "vdapi/config/defaults.h"

namespace vd {

bool enforceResourceUsage() { return parseBool(param("ENFORCE_RESOURCE_USAGE").c_str()) == 1; }

}  // namespace vd
