// vdstatus's records of one machine, copied out of the library's VdMachine
// before any listing reads them: MACH_STATUS_SHORT for the standard,
// custom, resource and MCM listings and the summary, MACH_STATUS_LONG for
// -l, ADAPTER_STATUS_LONG for -a. A text the machine lacks is empty here;
// times are seconds since the epoch. Single-threaded.
#ifndef COMMANDS_VDSTATUS_STATUS_RECORDS_H
#define COMMANDS_VDSTATUS_STATUS_RECORDS_H

#include <string>

#include "common/simple_vector.h"
#include "common/vector.h"
#include "vdapi/base/vd_string.h"

class VdCluster;
class VdMachine;

namespace vdstatus {

struct MACH_STATUS_SHORT {
  std::string name;
  int schedd_avail = 0;      // its queue daemon's state is not Down (7)
  int startd_avail = 0;      // its machine daemon's state text is not "Down"
  std::string schedd_state;  // the queue daemon's state text
  int in_queue = 0;          // steps in its queue daemon's queue
  int active = 0;            // pending, remove pending, running, starting
  std::string startd_state;  // "Drain" shown as "Draining" or "Drained"
  int running = 0;           // steps running on the machine
  double load_avg = 0;       // negative read as 0
  int keyboard_idle = 0;     // seconds, at most 9999
  std::string arch;
  std::string opsys;
  long long virtual_memory = 0;  // free, KB
  long long memory = 0;          // MB
  long long disk = 0;            // free KB of the execute directory
  int max_starters = -1;         // -1 without a run policy
  int cpus = 0;
  int custom_metric = 0;
  std::string resources;     // the consumable resource text
  std::string cluster_name;  // the cluster being listed
  std::string mcms;          // the MCM text; empty unless resource-set type 0
};

struct MACH_STATUS_LONG {
  std::string name;
  int running = 0;
  int schedd_avail = 0;
  int startd_avail = 0;
  std::string state;
  std::string opsys;
  std::string arch;
  std::string machine;
  std::string start, suspend, continue_expr, vacate, kill;
  std::string machine_mode;
  std::string machprio;  // the cluster's, not the machine's
  std::string sysprio;
  long long virtual_memory = 0;
  long entered_current_state = 0;
  long long disk = 0;
  int keyboard_idle = 0;
  long long tmp = 0;
  double load_avg = 0;
  long long free_real_memory = 0;
  long long pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;
  long long large_page_size = 0;  // bytes
  long long large_page_memory = 0;  // number of large pages
  long long free_large_page_memory = 0;
  long long total_memory = 0;
  std::string configured_classes, available_classes, draining_classes, drained_classes;
  std::string pool;
  std::string fabric_connectivity;
  std::string adapter;
  std::string feature;
  std::string consumable_resources;
  std::string mcms;  // only when the resource-set type is 0
  std::string rset_support_type;
  long long memory = 0;
  int max_starters = -1;
  int prestarted_starters = 0;
  long config_time_stamp = 0;
  int cpus = 0;
  double speed = 0;
  std::string subnet;
  double master_mach_priority = 0;
  int custom_metric = 0;
  int schedd_running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0, removed = 0,
      removed_pending = 0, completed = 0, total_jobs = 0;
  std::string schedd_state;
  long time_stamp = 0;
  std::string running_steps;
  std::string reservations;
  int reservation_permitted = 0;
  std::string cluster_name;  // not printed
};

struct ADAPTER_STATUS_LONG {
  std::string name;
  std::string adapters;  // each adapter's text ends in a newline
};

// One switch network of a machine and whether an adapter connects it.
struct VDSTATUS_MACH_CONN {
  int network_id = 0;
  int connected = 0;
};

// Fills `record` (freshly made) from `machine`. `clusterName` is the
// cluster being listed.
void CreateMachStatusShort(VdMachine* machine, MACH_STATUS_SHORT* record, std::string clusterName);
// Fills the one long record the -l listing reuses; the priority texts
// come from `cluster` (may be null).
void CreateMachStatusLong(VdMachine* machine, MACH_STATUS_LONG* record, std::string clusterName, VdCluster* cluster);
void CreateAdapterStatusLong(VdMachine* machine, ADAPTER_STATUS_LONG* record);

// 1 when one of the machine's adapters is an aggregate one (kind 95);
// 0 otherwise and for a null machine.
int MachineHasAggregateAdapter(VdMachine* machine);
// The FabricConnectivity text: "network:connected" for each switch
// network in the order met, joined by ","; empty for a null machine.
void MachineConnectivityInfo(VdMachine* machine, string& text);

// The entries of `list` joined in one text of at most 8190 characters, one
// blank between them when `separated` is not 0; the first entry that would
// pass the bound and all after it are left out (said under -DEBUG).
std::string VectorStringToChar3(Vector<string>* list, int separated);

// -1 when `value` is negative, else the smaller of value and limit.
long long z_imax64(long long value, long long limit);

// `value` clamped to -1e25..1e25, written "%-27.2f" and cut at its first
// blank, in a static buffer.
char* DoubleToChar(double value);
// Copies at most `length` characters of `text` into `buffer` and ends it.
// Null (the buffer left empty) for a null text or a length below 1; null
// for a null buffer; else `buffer`.
char* truncate_string(char* buffer, const char* text, int length);

// The class texts of the long record, from the machine's run policy: the
// configured, available, draining and drained classes and the running
// steps. Exposed for the tests.
struct ClassTexts {
  std::string configured, available, draining, drained, running_steps;
};
ClassTexts MachineClassTexts(VdMachine* machine);

}  // namespace vdstatus

#endif
