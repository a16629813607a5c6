// Names of codes as logs, listings and messages print them: reservation
// return codes, object type codes, preempt methods, step states and
// per-machine step statuses. Each family is one table in names.cc
// (docs/text-formats.md lists them). The texts are static and never freed;
// all functions are thread-safe.
#ifndef VDAPI_BASE_NAMES_H
#define VDAPI_BASE_NAMES_H

namespace vd {

// How a preempted step leaves its machines; the codes travel in preempt
// requests.
enum PreemptMethod : int {
  kPreemptSuspend = 0,     // "su", the default
  kPreemptVacate = 1,      // "vc"
  kPreemptRemove = 2,      // "rm"
  kPreemptSystemHold = 3,  // "sh"
  kPreemptUserHold = 4,    // "uh"
};

// Long display name of a step state code 0-22 ("Idle", "Running",
// "Not Run", ...); "Unknown" for any other code. Hold and checkpoint
// variants depend on flag words and are the listings' own.
const char* stepStateName(int state);

// Name of a per-machine step status code ("Idle", "Pending", "Ready",
// "Running", ...); "Unknown" for codes without a name.
const char* machineStatusName(int status);

}  // namespace vd

// The text of a reservation request's return code, "VD_RES_OK" for 0,
// "VD_RES_NO_REPLY" for -5, ...; "VD_RES_UNKNOWN" for a code outside the
// table.
const char* reservation_rc(int code);

// The name of an object type code (`sub_type()`): "Job", "Step",
// "Context", ...; "Unknown" for a code outside the table.
const char* type_to_string(int type);

// The code of a preempt method word: "su", "vc", "rm", "sh" or "uh",
// compared without regard to case. -1 for any other word or null.
int preemptMethodEnum(const char* word);

// The word of a preempt method ("suspend", "vacate", "remove",
// "system hold", "user hold"); "unknown" outside the enumeration.
const char* enum_to_string(vd::PreemptMethod method);

#endif
