// vdstatus's program-wide state: what start-up and the option loop decide
// and what the listings read and set while a pass runs (the note flags,
// the width switches). Kept in a namespace of its own so that nothing
// here meets a name of vdq's code, which the command links. One thread.
#ifndef COMMANDS_VDSTATUS_VDSTATUS_STATE_H
#define COMMANDS_VDSTATUS_VDSTATUS_STATE_H

#include <nl_types.h>

#include <string>

#include "common/vector.h"
#include "vdapi/base/vd_string.h"

class VdMachine;

namespace vdstatus {

// The display modes of the option loop.
enum DisplayMode : int {
  kModeStandard = 0,
  kModeLong = 1,     // -l
  kModeCustom = 2,   // -f
  kModeRaw = 3,      // -r
  kModeAdapter = 4,  // -a
  kModeResource = 5, // -R
  kModeMcm = 6,      // -M
  kModeFloating = 7, // -F
};

// The catalogue the -f headers are looked up in.
extern nl_catd catd;
// This machine (null when the configuration does not know it).
extern VdMachine* MyMachine;
// The first central manager of the cluster, and the one serving.
extern std::string CentralManager;
extern std::string activeCM;
extern int negotiatorIntervalDisabled;
// -DEBUG: the listings add their debug lines.
extern int Cmd_Debug;
// 1 while a cluster of the -X list is listed.
extern int cluster_is_remote;

// The notes under the consumable resource table: a resource not in
// SCHEDULE_BY_RESOURCES ("*"), a total from the machine daemon ("+"), one
// made automatically ("<"), a machine daemon that is down ("#").
extern int schedule_by_resources_flag1;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;
// The SCHEDULE_BY_RESOURCES names the resource texts are marked against.
extern Vector<string> schedule_by_resources_list;

// Width switches: set once a record needs the wide form, never cleared.
extern int ShortFormat_wide;
extern int F_FORMAT_virt_mem_64;
extern int F_FORMAT_real_mem_64;
extern int F_FORMAT_exe_disk_64;
extern int F_FORMAT_load_avg_large;

// Resets the note flags for a new pass (each -X pass speaks of its own
// cluster).
void resetNotes();

}  // namespace vdstatus

#endif
