/*
 * Prints machine and adapter status records as fixed-width tables or labelled lines through
 * dprintfx. A display function called with a null record prints its header or separator, and
 * called with a record prints that machine. Rows and headers agree through flags of the shared
 * vdstatus state: ShortFormat_wide picks the columns of the standard table, and
 * some_startd_is_down, set while resource rows are printed, decides a note after them. So the
 * width flag must be settled before the header, and the notes must follow the rows. The resource
 * and MCM tables share one helper, which prints either the table or a message that no machine has
 * such a thing.
 */
#include "commands/vdstatus/fixed_listings.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>

#include "commands/support/exit_status.h"
#include "commands/support/fatal_messages.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/base/formats.h"
#include "vdapi/base/times.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

namespace vdstatus {

namespace {

// Calls with kNls pass two message numbers before the text, and their formats mostly number their
// arguments (%1$s). Calls with kPlain go straight to an ordinary format.
constexpr int kNls = 0x83;
constexpr int kPlain = D_ALWAYS | D_NOHEADER;

// The finished line goes in as an argument, not as the format, so a percent sign in a machine's
// name or resources prints as it is.
void row(const std::string& text) { dprintfx(kNls, 15, 6, "%1$s\n", text.c_str()); }

std::string kb(long long v) { return std::to_string(v) + " kb"; }
std::string mb(long long v) { return std::to_string(v) + " mb"; }
// Keeps a negative amount from reaching the listing: -1 becomes 0, while 0 and above pass
// unchanged.
long long notNegative(long long v) { return v < 0 ? 0 : v; }

// The buffer ends with this call, so the text is returned as a string of its own that callers can
// use within a whole print statement.
std::string timeText(long t) {
  char buffer[kNlsTimeSize];
  return NLS_Time_r(buffer, t);
}

// Copies the characters into a std::string before the formatter's temporary result is gone.
std::string bytes(long long v) { return AbbreviatedByteFormat2(v).c_str(); }

}  // namespace

// Written in pieces: three question marks would start a trigraph.
const char kUnknownState[] = "(?" "?" "?)";

// Scans the table from the top and returns the first match. The result points to constant text
// that lives as long as the program, so callers neither free nor copy it. No short form is longer
// than six characters, which is what the %-6.6s state columns of the standard table hold; a longer
// one would be cut there.
const char* ShortenState(const char* state) {
  static const struct {
    const char* text;
    const char* shown;
  } kStates[] = {
      {"Avail", "Avail"},   {"Running", "Run"},  {"Busy", "Busy"},       {"Suspend", "Suspnd"},
      {"Killed", "Kill"},   {"Checkpointing", "Ckpt"}, {"Idle", "Idle"}, {"Down", "Down"},
      {"None", "None"},     {"Flush", "Flush"},  {"Drained", "Drned"},   {"Draining", "Drning"},
      {"Reserved", "Resrvd"},
  };
  // Must come before the loop, since strcasecmp cannot take a null pointer.
  if (state == nullptr) return kUnknownState;
  for (const auto& s : kStates)
    if (strcasecmp(state, s.text) == 0) return s.shown;
  return kUnknownState;
}

// The arguments point to array elements that are themselves record pointers, hence the double
// indirection. Neither record may be null. Each later key is compared only while the earlier ones
// tie, so two machines of the same architecture and operating system are ordered by name.
int Name_Comp(const void* a, const void* b) {
  auto* x = *static_cast<MACH_STATUS_SHORT* const*>(a);
  auto* y = *static_cast<MACH_STATUS_SHORT* const*>(b);
  int c = strcmp(x->arch.c_str(), y->arch.c_str());
  if (c == 0) c = strcmp(x->opsys.c_str(), y->opsys.c_str());
  if (c == 0) c = strcmp(x->name.c_str(), y->name.c_str());
  return c;
}

void SortRecords(std::vector<MACH_STATUS_SHORT*>& records) {
  // Name_Comp wants the addresses of record pointers, so the lambda passes the addresses of its
  // own parameters. The test must stay "< 0": with "<= 0" equal records would each count as
  // smaller than the other, which std::stable_sort does not allow.
  std::stable_sort(records.begin(), records.end(), [](MACH_STATUS_SHORT* a, MACH_STATUS_SHORT* b) {
    return Name_Comp(&a, &b) < 0;
  });
}

// Has to run over all records before the header is printed, because header and rows both read the
// flag. A null first record ends the check at once, while a null further on is skipped. The limits
// are the largest numbers the narrow columns hold: 9999 in queue keeps the narrow form, 10000
// needs a fifth digit and switches to the wide one.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count) {
  if (count <= 0 || records == nullptr || records[0] == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const MACH_STATUS_SHORT* r = records[i];
    if (r != nullptr && (r->in_queue > 9999 || r->active > 999 || r->running > 999)) ShortFormat_wide = 1;
  }
}

void DisplayShortFormat(MACH_STATUS_SHORT* r) {
  if (r == nullptr) {
    // The wide header has its own message number and text, with InQ, Act and Run set over
    // six-character columns to match the %6d fields of the wide rows.
    if (ShortFormat_wide) {
      dprintfx(kNls, 15, 125,
               "Name                      Schedd    InQ    Act Startd    Run LdAvg Idle Arch      OpSys\n");
    } else {
      dprintfx(kNls, 15, 7, "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys\n");
    }
    return;
  }
  // The caps are the largest values that fit the columns: 9999 for %4d, 999 for %3d and 999999 for
  // %6d. Change a cap and its field width together, or the columns to the right shift.
  const int queue_cap = ShortFormat_wide ? 999999 : 9999;
  const int count_cap = ShortFormat_wide ? 999999 : 999;
  char line[256];
  // The text fields carry a precision as well as a width, so a long name is cut at 25 characters
  // instead of pushing the rest of the row aside. The limit of 99.99 for the load average fills
  // the five characters of its field exactly.
  snprintf(line, sizeof line,
           ShortFormat_wide ? "%-25.25s %-6.6s %6d %6d %-6.6s %6d %-5.2f %4d %-9.9s %-9.9s"
                            : "%-25.25s %-6.6s %4d %3d %-6.6s %3d %-5.2f %4d %-9.9s %-9.9s",
           r->name.c_str(), ShortenState(r->schedd_state.c_str()), p_imax(r->in_queue, queue_cap),
           p_imax(r->active, count_cap), ShortenState(r->startd_state.c_str()), p_imax(r->running, count_cap),
           p_dmax(r->load_avg, 99.99), p_imax(r->keyboard_idle, 9999), r->arch.c_str(), r->opsys.c_str());
  row(line);
}

// Prints one labelled line per value, in a fixed order, with the labels padded so that the equals
// signs line up at column 21. Amounts and times are turned into text first and passed as strings;
// the temporaries live until the call that prints them ends.
void DisplayLongFormat(MACH_STATUS_LONG* r) {
  if (r == nullptr) {
    dprintfx(kNls, 15, 74, "===============================================================================\n");
    return;
  }
  dprintfx(kNls, 15, 8, "Name                = %1$s\n", r->name.c_str());
  dprintfx(kNls, 15, 9, "Machine             = %1$s\n", r->machine.c_str());
  dprintfx(kNls, 15, 10, "Arch                = %1$s\n", r->arch.c_str());
  dprintfx(kNls, 15, 11, "OpSys               = %1$s\n", r->opsys.c_str());
  dprintfx(kNls, 15, 12, "SYSPRIO             = %1$s\n", r->sysprio.c_str());
  dprintfx(kNls, 15, 13, "MACHPRIO            = %1$s\n", r->machprio.c_str());
  // A negative amount of virtual memory is shown as 0 kb; the disk and tmp amounts print as they
  // were recorded.
  dprintfx(kNls, 15, 116, "VirtualMemory       = %1$s\n", kb(notNegative(r->virtual_memory)).c_str());
  dprintfx(kNls, 15, 117, "Disk                = %1$s\n", kb(r->disk).c_str());
  dprintfx(kNls, 15, 16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
  dprintfx(kNls, 15, 118, "Tmp                 = %1$s\n", kb(r->tmp).c_str());
  dprintfx(kNls, 15, 18, "LoadAvg             = %1$f\n", r->load_avg);
  dprintfx(kNls, 15, 19, "ConfiguredClasses   = %1$s\n", r->configured_classes.c_str());
  dprintfx(kNls, 15, 20, "AvailableClasses    = %1$s\n", r->available_classes.c_str());
  dprintfx(kNls, 15, 21, "DrainingClasses     = %1$s\n", r->draining_classes.c_str());
  dprintfx(kNls, 15, 22, "DrainedClasses      = %1$s\n", r->drained_classes.c_str());
  dprintfx(kNls, 15, 23, "Pool                = %1$s\n", r->pool.c_str());
  dprintfx(kNls, 15, 92, "FabricConnectivity  = %1$s\n", r->fabric_connectivity.c_str());
  dprintfx(kNls, 15, 24, "Adapter             = %1$s\n", r->adapter.c_str());
  dprintfx(kNls, 15, 25, "Feature             = %1$s\n", r->feature.c_str());
  dprintfx(kNls, 15, 26, "Max_Starters        = %1$d\n", r->max_starters);
  dprintfx(kNls, 15, 131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
  dprintfx(kNls, 15, 130, "Total Memory        = %1$s\n", mb(notNegative(r->total_memory)).c_str());
  dprintfx(kNls, 15, 119, "Memory              = %1$s\n", mb(notNegative(r->memory)).c_str());
  dprintfx(kNls, 15, 120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory).c_str());
  // The two large page amounts below are page size times page count. With a page size of 16777216
  // and a count of 4 the product is 67108864 bytes, which bytes() then abbreviates. A page size of
  // zero or less prints as "undefined" and makes both products 0, because each factor is raised to
  // at least 0 before multiplying.
  const long long page = r->large_page_size;
  std::string size = page > 0 ? bytes(page) : "undefined";
  dprintfx(kNls, 15, 127, "LargePageSize       = %1$s\n", size.c_str());
  dprintfx(kNls, 15, 128, "LargePageMemory     = %1$s\n",
           bytes(notNegative(page) * notNegative(r->large_page_memory)).c_str());
  dprintfx(kNls, 15, 129, "FreeLargePageMemory = %1$s\n",
           bytes(notNegative(page) * notNegative(r->free_large_page_memory)).c_str());
  dprintfx(kNls, 15, 121, "PagesFreed          = %1$lld\n", r->pages_freed);
  dprintfx(kNls, 15, 122, "PagesScanned        = %1$lld\n", r->pages_scanned);
  dprintfx(kNls, 15, 123, "PagesPagedIn        = %1$lld\n", r->pages_paged_in);
  dprintfx(kNls, 15, 124, "PagesPagedOut       = %1$lld\n", r->pages_paged_out);
  dprintfx(kNls, 15, 98, "ConsumableResources = %1$s\n", r->consumable_resources.c_str());
  dprintfx(kNls, 15, 28, "ConfigTimeStamp     = %1$s\n", timeText(r->config_time_stamp).c_str());
  dprintfx(kNls, 15, 29, "Cpus                = %1$d\n", r->cpus);
  dprintfx(kPlain, "RSetSupportType     = %s\n", r->rset_support_type.c_str());
  // The MCM line appears for this exact support type, compared with case; for other types the
  // listing goes straight on to the speed.
  if (r->rset_support_type == "RSET_MCM_AFFINITY") {
    dprintfx(kPlain, "Mcms                = ");
    dprintfx(kPlain, "%s\n", r->mcms.c_str());
  }
  dprintfx(kNls, 15, 30, "Speed               = %1$f\n", r->speed);
  dprintfx(kNls, 15, 31, "Subnet              = %1$s\n", r->subnet.c_str());
  dprintfx(kNls, 15, 32, "MasterMachPriority  = %1$f\n", r->master_mach_priority);
  dprintfx(kNls, 15, 33, "CustomMetric        = %1$d\n", r->custom_metric);
  dprintfx(kNls, 15, 34, "StartdAvail         = %1$d\n", r->startd_avail);
  dprintfx(kNls, 15, 35, "State               = %1$s\n", r->state.c_str());
  dprintfx(kNls, 15, 36, "EnteredCurrentState = %1$s\n", timeText(r->entered_current_state).c_str());
  dprintfx(kNls, 15, 37, "START               = %1$s\n", r->start.c_str());
  dprintfx(kNls, 15, 38, "SUSPEND             = %1$s\n", r->suspend.c_str());
  dprintfx(kNls, 15, 39, "CONTINUE            = %1$s\n", r->continue_expr.c_str());
  dprintfx(kNls, 15, 40, "VACATE              = %1$s\n", r->vacate.c_str());
  dprintfx(kNls, 15, 41, "KILL                = %1$s\n", r->kill.c_str());
  dprintfx(kNls, 15, 82, "Machine Mode        = %1$s\n", r->machine_mode.c_str());
  dprintfx(kNls, 15, 42, "Running             = %1$d\n", r->running);
  dprintfx(kNls, 15, 43, "ScheddAvail         = %1$d\n", r->schedd_avail);
  dprintfx(kNls, 15, 44, "ScheddState         = %1$s\n", r->schedd_state.c_str());
  dprintfx(kNls, 15, 45, "ScheddRunning       = %1$d\n", r->schedd_running);
  dprintfx(kNls, 15, 46, "Pending             = %1$d\n", r->pending);
  dprintfx(kNls, 15, 47, "Starting            = %1$d\n", r->starting);
  dprintfx(kNls, 15, 48, "Idle                = %1$d\n", r->idle);
  dprintfx(kNls, 15, 49, "Unexpanded          = %1$d\n", r->unexpanded);
  dprintfx(kNls, 15, 50, "Held                = %1$d\n", r->held);
  dprintfx(kNls, 15, 51, "Removed             = %1$d\n", r->removed);
  dprintfx(kNls, 15, 52, "RemovedPending      = %1$d\n", r->removed_pending);
  dprintfx(kNls, 15, 53, "Completed           = %1$d\n", r->completed);
  dprintfx(kNls, 15, 54, "TotalJobs           = %1$d\n", r->total_jobs);
  dprintfx(kNls, 15, 132, "Running Steps       = %1$s\n", r->running_steps.c_str());
  dprintfx(kNls, 15, 133, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
  dprintfx(kNls, 15, 134, "Reservations        = %1$s\n", r->reservations.c_str());
  dprintfx(kNls, 15, 55, "TimeStamp           = %1$s\n", timeText(r->time_stamp).c_str());
}

// The adapter text is printed as one ready-made string, so its inner layout is settled when the
// record is filled.
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* r) {
  if (r == nullptr) {
    dprintfx(kNls, 15, 74, "===============================================================================\n");
    return;
  }
  dprintfx(kPlain, "%s\n", r->name.c_str());
  dprintfx(kPlain, "%s\n", r->adapters.c_str());
}

// Keeps the result within 30 characters, marks included. A 31-character name of a running machine
// becomes its first 29 characters and "-". When the daemon is down one place is kept for "#": 29
// characters still fit whole, and a longer name becomes its first 28 characters and "-#".
std::string NameColumn(const MACH_STATUS_SHORT& r, bool markDown) {
  const std::string& name = r.name;
  if (r.startd_avail) return name.size() <= 30 ? name : name.substr(0, 29) + "-";
  // The resource table passes true because it explains "#" in a closing note. The MCM table passes
  // false and leaves the flag alone.
  if (markDown) some_startd_is_down = 1;
  return name.size() <= 29 ? name + "#" : name.substr(0, 28) + "-#";
}

void DisplayMachineResourceFormat(MACH_STATUS_SHORT* r) {
  if (r == nullptr) {
    dprintfx(kNls, 15, 99, "Machine                        Consumable Resource(Available, Total)\n");
    dprintfx(kNls, 15, 100, "------------------------------ -------------------------------------------------\n");
    return;
  }
  // Name column and blank take 31 characters, which leaves 8160 for the resources. snprintf cuts
  // anything longer and still ends the string.
  char line[8192];
  snprintf(line, sizeof line, "%-30.30s %s", NameColumn(*r, true).c_str(), r->resources.c_str());
  row(line);
}

void DisplayMCMFormat(MACH_STATUS_SHORT* r) {
  if (r == nullptr) {
    dprintfx(kPlain, "Machine               MCM details \n");
    dprintfx(kPlain, "--------------------- -------------------------------------------------\n");
    return;
  }
  // The name gets a line of its own and the MCM details start on the next, so the name is not
  // padded here.
  dprintfx(kPlain, "%s\n", NameColumn(*r, false).c_str());
  // A machine without MCMs in an answer that has some: an empty line, as
  // every missing text of these listings prints empty.
  dprintfx(kPlain, "%s\n", r->mcms.c_str());
}

namespace {

// The header and a row of each record through `display` when some record
// has the text `member` names; else the message saying no machine uses
// `what`.
void table(const std::vector<MACH_STATUS_SHORT*>& records, std::string MACH_STATUS_SHORT::*member, const char* what,
           void (*display)(MACH_STATUS_SHORT*)) {
  // The member pointer lets one function test either the resources or the MCM text. One machine
  // with text is enough to list them all, including those without. An empty list also ends in the
  // message, since none_of is true for it. The records are read without a null check, so the list
  // must hold none.
  if (std::none_of(records.begin(), records.end(), [&](MACH_STATUS_SHORT* r) { return !(r->*member).empty(); })) {
    dprintfx(kNls, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n", MyName,
             what);
    return;
  }
  display(nullptr);
  for (MACH_STATUS_SHORT* r : records) display(r);
}

}  // namespace

void DisplayResourceTable(const std::vector<MACH_STATUS_SHORT*>& records) {
  // The rows have to be printed first: NameColumn sets some_startd_is_down while they are
  // formatted, and the last note below depends on it.
  table(records, &MACH_STATUS_SHORT::resources, "consumable resources", DisplayMachineResourceFormat);
  // Puts a single empty line between the table and its notes, however many follow. A new note
  // needs its flag in this condition too, or it could follow the table without the gap.
  if (schedule_by_resources_flag1 || resources_from_startd || resource_generated || some_startd_is_down) NewLine();
  if (schedule_by_resources_flag1)
    dprintfx(kNls, 15, 110,
             "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
  if (resources_from_startd)
    dprintfx(kNls, 15, 113, "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
  if (resource_generated)
    dprintfx(kNls, 15, 153, "Resources with \"<\" appended to their names were created automatically.\n");
  if (some_startd_is_down)
    dprintfx(kNls, 15, 111, "Vandl_startd daemons of machines with \"#\" appended to their names are down.\n");
}

void DisplayMcmTable(const std::vector<MACH_STATUS_SHORT*>& records) {
  // No notes follow this table, which is why its rows do not record machines whose daemon is down.
  table(records, &MACH_STATUS_SHORT::mcms, "MCMs", DisplayMCMFormat);
}

}  // namespace vdstatus
