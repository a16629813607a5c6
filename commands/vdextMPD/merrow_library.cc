/*
 * Binds the two client libraries at run time, so the program itself needs no link to them.
 * loadMerrow opens both, then has lookUp turn exported names into the typed pointers of a
 * MerrowCalls. Every later call goes through that table, including those lastErrorText makes to
 * fetch and release an error's text.
 */
#include "commands/vdextMPD/merrow_library.h"

#include <dlfcn.h>

#include <cstdio>

#include "commands/vdextMPD/ext_messages.h"
#include "vdapi/log/catalogue.h"

namespace vd_ext {

const char* const kMonitoringLibrary = "/usr/sbin/merrow/lib/libtq_mc.so";
const char* const kUtilitiesLibrary = "/usr/sbin/merrow/lib/libtq_cu.so";

namespace {

void* openLibrary(const char* path) {
  void* handle = dlopen(path, RTLD_LAZY);
  if (handle == nullptr) {
    const char* why = dlerror();
    say(stderr,
        vd::catalogText(catalogue(), 40, 16,
                        "%1$s: 3861-690 Unable to open the file %2$s for processing: %3$s. Verify that Merrow is "
                        "installed.\n"),
        kProgram, path, why ? why : "");
  }
  return handle;
}

// Looks `name` up in `handle` into `fn`; false after message 691.
template <class Fn>
bool lookUp(void* handle, const char* path, const char* name, Fn& fn) {
  // Clears an error kept from an earlier dl call, so that the dlerror after a failed dlsym speaks
  // of this name only.
  dlerror();
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn != nullptr) return true;
  const char* why = dlerror();
  say(stderr,
      vd::catalogText(catalogue(), 40, 17,
                      "%1$s: 3861-691 Unable to obtain address of \"%2$s\" symbol in Merrow library %3$s: %4$s.\n"),
      kProgram, name, path, why ? why : "not found");
  return false;
}

}  // namespace

int loadMerrow(MerrowCalls& c) {
  void* mc = openLibrary(kMonitoringLibrary);
  if (mc == nullptr) return 20;
  void* cu = openLibrary(kUtilitiesLibrary);
  if (cu == nullptr) return 20;
  const char* m = kMonitoringLibrary;
  const char* u = kUtilitiesLibrary;
  // The chain stops at the first name not found: one message 691 is printed, and that pointer and
  // those after it are not filled. The table is usable only when 0 is returned.
  bool all = lookUp(mc, m, "mc_start_session_2", c.startSession) && lookUp(mc, m, "mc_query_p_select_bp_1", c.query) &&
             lookUp(mc, m, "mc_free_response_1", c.freeResponse) && lookUp(mc, m, "mc_end_session_1", c.endSession) &&
             lookUp(cu, u, "cu_get_cluster_info_1", c.clusterInfo) && lookUp(cu, u, "cu_get_error_1", c.getError) &&
             lookUp(cu, u, "cu_rel_error_1", c.releaseError) && lookUp(cu, u, "cu_get_errmsg_1", c.errorText) &&
             lookUp(cu, u, "cu_rel_errmsg_1", c.releaseErrorText);
  return all ? 0 : 21;
}

std::string lastErrorText(const MerrowCalls& c) {
  cu_error_t error = nullptr;
  if (c.getError(&error) != 0 || error == nullptr) return "";
  std::string text;
  char* message = nullptr;
  if (c.errorText(error, &message) == 0 && message != nullptr) {
    // The text is copied before the library takes its buffer back; the error goes last, after its
    // message.
    text = message;
    c.releaseErrorText(message);
  }
  c.releaseError(error);
  return text;
}

}  // namespace vd_ext
