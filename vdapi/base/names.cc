/*
 * Maps numeric codes to fixed display texts, and preempt words to their codes. Codes with gaps or
 * negative values are searched for in tables of pairs, while step states and preempt methods use
 * the code as the array index, so there the row order is the mapping. A code outside its table
 * yields a fallback text, not null, so callers can print the result directly.
 */
#include "vdapi/base/names.h"

#include <strings.h>

namespace {

struct CodeName {
  int code;
  const char* name;
};

// N is deduced from the table, so a new row needs no count changed. The first match wins; a second
// row with the same code would never be reached.
template <int N>
const char* lookup(const CodeName (&table)[N], int code, const char* otherwise) {
  for (const CodeName& row : table) {
    if (row.code == code) return row.name;
  }
  return otherwise;
}

// Rows must stay in code order: inserting one in the middle renames every later state. Codes 0 and
// 15 share "Idle", so the text does not identify the code.
const char* const kStepStates[] = {
    "Idle",             // 0
    "Pending",          // 1
    "Starting",         // 2
    "Running",          // 3
    "Complete Pending",  // 4
    "Reject Pending",   // 5
    "Remove Pending",   // 6
    "Vacate Pending",   // 7
    "Completed",        // 8
    "Rejected",         // 9
    "Removed",          // 10
    "Vacated",          // 11
    "Canceled",         // 12
    "Not Run",          // 13
    "Terminated",       // 14
    "Idle",             // 15
    "Submission Error",  // 16
    "User Hold",        // 17
    "Deferred",         // 18
    "Not Queued",       // 19
    "Preempted",        // 20
    "Preempt Pending",  // 21
    "Resume Pending",   // 22
};

// Numbered apart from the step states: 4 is "Running" here but "Complete Pending" there. Codes 6,
// 7, 9 and 17 have no row and read "Unknown".
const CodeName kMachineStatuses[] = {
    {0, "Idle"},         {1, "Pending"},   {2, "Ready"},          {3, "Starting"},  {4, "Running"},
    {5, "Suspended"},    {8, "Remove Sent"}, {10, "Vacate Sent"},  {11, "Complete"}, {12, "Rejected"},
    {13, "Removed"},     {14, "Vacated"},  {15, "Vacating"},      {16, "System Removed"}, {18, "Preempted"},
};

// 0 is success, -5 "sent but no answer" (the request may still be granted),
// -8 and -9 are the queue daemon's own, -18 a change list the central
// manager cannot apply; the others are the central manager's reasons.
const CodeName kReservationCodes[] = {
    {0, "VD_RES_OK"},
    {-1, "VD_RES_BAD_REQUEST"},
    {-2, "VD_RES_NOT_AUTHORIZED"},
    {-3, "VD_RES_NO_CONFIG"},
    {-4, "VD_RES_NO_MEMORY"},
    {-5, "VD_RES_NO_REPLY"},
    {-6, "VD_RES_CANT_CONNECT"},
    {-7, "VD_RES_NOT_FOUND"},
    {-8, "VD_RES_CM_NO_REPLY"},
    {-9, "VD_RES_NO_RID"},
    {-10, "VD_RES_START_TOO_SOON"},
    {-11, "VD_RES_NO_NODES"},
    {-12, "VD_RES_LIMIT_EXCEEDED"},
    {-13, "VD_RES_JOB_SUBMIT_FAILED"},
    {-14, "VD_RES_BAD_STEP"},
    {-15, "VD_RES_BAD_STATE"},
    {-16, "VD_RES_CONFLICT"},
    {-17, "VD_RES_BAD_DURATION"},
    {-18, "VD_RES_BAD_CHANGE"},
};

const CodeName kTypes[] = {
    {2, "ClassStanza"},
    {4, "FeatureStanza"},
    {5, "GroupStanza"},
    {6, "VdMachine"},
    {8, "PoolStanza"},
    {9, "UserStanza"},
    {15, "VdCancelParms"},
    {17, "Context"},
    {18, "Credential"},
    {28, "VdHoldParms"},
    {29, "IntegerElement"},
    {30, "Job"},
    {36, "Node"},
    {37, "DefaultAdapter"},
    {42, "VdPrioParms"},
    {43, "QueryParms"},
    {50, "Step"},
    {55, "StringElement"},
    {56, "Task"},
    {66, "Adapter"},
    {67, "SwitchAdapter"},
    {70, "SwitchAdapterNoFabric"},
    {83, "CkptParms"},
    {84, "CkptUpdateData"},
    {86, "VdModifyParms"},
    {94, "RcxtSwitchAdapter"},
    {95, "AggregateAdapter"},
    {100, "Reservation"},
};

// `word` is what input is matched against, `name` is what is shown.
struct MethodWord {
  const char* word;
  const char* name;
};

// Indexed by vd::PreemptMethod.
const MethodWord kMethods[] = {
    {"su", "suspend"}, {"vc", "vacate"}, {"rm", "remove"}, {"sh", "system hold"}, {"uh", "user hold"},
};

}  // namespace

const char* vd::stepStateName(int state) {
  constexpr int n = sizeof kStepStates / sizeof kStepStates[0];
  // The bound follows the table's size: 22 gives "Resume Pending", 23 and -1 give "Unknown".
  return state >= 0 && state < n ? kStepStates[state] : "Unknown";
}

const char* vd::machineStatusName(int status) { return lookup(kMachineStatuses, status, "Unknown"); }

const char* reservation_rc(int code) { return lookup(kReservationCodes, code, "VD_RES_UNKNOWN"); }

const char* type_to_string(int type) { return lookup(kTypes, type, "Unknown"); }

// The row index is returned as the code, so kMethods must keep the order of vd::PreemptMethod.
// "RM" gives 2; the display name "remove" is not accepted and gives -1.
int preemptMethodEnum(const char* word) {
  if (!word) return -1;
  for (int i = 0; i < static_cast<int>(sizeof kMethods / sizeof kMethods[0]); ++i) {
    if (strcasecmp(word, kMethods[i].word) == 0) return i;
  }
  return -1;
}

const char* enum_to_string(vd::PreemptMethod method) {
  int i = static_cast<int>(method);
  // The enumeration is based on int and can hold any int value, such as a code cast from a
  // request, so the index is checked at both ends.
  return i >= 0 && i < static_cast<int>(sizeof kMethods / sizeof kMethods[0]) ? kMethods[i].name : "unknown";
}
