// The cluster-technology client libraries, opened by their fixed paths
// with dlopen (lazy binding) and every function looked up before the
// first call.
#ifndef COMMANDS_VDEXTMPD_MERROW_LIBRARY_H
#define COMMANDS_VDEXTMPD_MERROW_LIBRARY_H

#include <string>

#include "commands/vdextMPD/merrow_api.h"

namespace vd_ext {

extern const char* const kMonitoringLibrary;  // "/usr/sbin/merrow/lib/libtq_mc.so"
extern const char* const kUtilitiesLibrary;   // "/usr/sbin/merrow/lib/libtq_cu.so"

// The nine functions.
struct MerrowCalls {
  decltype(&::mc_start_session_2) startSession = nullptr;
  decltype(&::mc_query_p_select_bp_1) query = nullptr;
  decltype(&::mc_free_response_1) freeResponse = nullptr;
  decltype(&::mc_end_session_1) endSession = nullptr;
  decltype(&::cu_get_cluster_info_1) clusterInfo = nullptr;
  decltype(&::cu_get_error_1) getError = nullptr;
  decltype(&::cu_rel_error_1) releaseError = nullptr;
  decltype(&::cu_get_errmsg_1) errorText = nullptr;
  decltype(&::cu_rel_errmsg_1) releaseErrorText = nullptr;
};

// Opens both libraries and fills `calls`: 0; 20 after message 690 (a
// library does not open), 21 after message 691 (a function is missing),
// both on standard error. The libraries stay loaded for the process.
int loadMerrow(MerrowCalls& calls);

// The text of the error behind the last failed mc_ call, released back
// to the library; "" when it has none.
std::string lastErrorText(const MerrowCalls& calls);

}  // namespace vd_ext

#endif
