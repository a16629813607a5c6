/*
 * Defines the globals the command shares, with their values before start-up, and resets the note
 * flags between passes.
 */
#include "commands/vdstatus/vdstatus_state.h"

namespace vdstatus {

// The value catopen() returns on failure, so it means no catalogue until main stores one.
nl_catd catd = reinterpret_cast<nl_catd>(-1);
VdMachine* MyMachine = nullptr;
std::string CentralManager;
std::string activeCM;
int negotiatorIntervalDisabled = 0;
int Cmd_Debug = 0;
int cluster_is_remote = 0;

int schedule_by_resources_flag1 = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;
Vector<string> schedule_by_resources_list{0, 5};

int ShortFormat_wide = 0;
int F_FORMAT_virt_mem_64 = 0;
int F_FORMAT_real_mem_64 = 0;
int F_FORMAT_exe_disk_64 = 0;
int F_FORMAT_load_avg_large = 0;

void resetNotes() {
  schedule_by_resources_flag1 = 0;
  resources_from_startd = 0;
  resource_generated = 0;
  some_startd_is_down = 0;
}

}  // namespace vdstatus
