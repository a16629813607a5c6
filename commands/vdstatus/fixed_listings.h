// vdstatus's fixed-layout listings: the standard table, the long listing
// (-l), the adapter listing (-a), the consumable resource table (-R) and
// the MCM table (-M), with the state abbreviations and the sort order.
// Everything prints through the default printer (standard output).
#ifndef COMMANDS_VDSTATUS_FIXED_LISTINGS_H
#define COMMANDS_VDSTATUS_FIXED_LISTINGS_H

#include <vector>

#include "commands/vdstatus/status_records.h"

namespace vdstatus {

// The short form of a state text, compared without case ("Running" is
// "Run", "Draining" "Drning"); "(???)" for any other text or none.
const char* ShortenState(const char* state);

// qsort order of two MACH_STATUS_SHORT pointers: architecture, then
// operating system, then name, each with strcmp.
int Name_Comp(const void* a, const void* b);
// Sorts the records by Name_Comp; records equal on all three keep the
// order of the answer.
void SortRecords(std::vector<MACH_STATUS_SHORT*>& records);

// Switches the standard table to its wide form when a record counts more
// than 9999 steps in queue, 999 active or 999 running. Never switches back.
void Set_ShortFormat_Flags(MACH_STATUS_SHORT** records, int count);

// Each prints its header (the separator line for the long and adapter
// listings) for a null record, else one machine.
void DisplayShortFormat(MACH_STATUS_SHORT* record);
void DisplayLongFormat(MACH_STATUS_LONG* record);
void DisplayAdapterLongFormat(ADAPTER_STATUS_LONG* record);
void DisplayMachineResourceFormat(MACH_STATUS_SHORT* record);
void DisplayMCMFormat(MACH_STATUS_SHORT* record);

// The whole resource table (-R) and MCM table (-M) of sorted records,
// each with its message when no machine has such a thing; the resource
// table ends with its notes.
void DisplayResourceTable(const std::vector<MACH_STATUS_SHORT*>& records);
void DisplayMcmTable(const std::vector<MACH_STATUS_SHORT*>& records);

// The name column of the resource and MCM tables: the name cut to 30
// characters with "-", and with "#" when its machine daemon is down
// (`markDown` then also sets some_startd_is_down).
std::string NameColumn(const MACH_STATUS_SHORT& record, bool markDown);

}  // namespace vdstatus

#endif
