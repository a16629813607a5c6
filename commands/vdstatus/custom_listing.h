// vdstatus's custom listings: -f (the chosen columns under a header) and
// -r (the same values unaligned, separated by "!"), over the sorted
// MACH_STATUS_SHORT records.
#ifndef COMMANDS_VDSTATUS_CUSTOM_LISTING_H
#define COMMANDS_VDSTATUS_CUSTOM_LISTING_H

#include <string>

#include "commands/vdstatus/status_records.h"

namespace vdstatus {

// Room for a category list: the codes of the 19 categories, once each,
// with space to spare for the refusal of a longer list.
constexpr int kMaxCategories = 32;

// Looks `word` (without "%") up in the category table, exactly: -1 with
// *code -1 when no category has it; else its code in *code, and -2 when
// that code is among the first `count` of `codes`, 0 otherwise.
int CheckUserFormat(const char* word, const int* codes, int count, int* code);

// Switches the columns of free virtual memory, memory and free disk to
// 20 characters when a record's value passes 2147483647, and the load
// average to its wide form when one passes 999.99 (either sign). Never
// switches back.
void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count);

// The -f header (null record) or one row, printed; nothing for null codes.
void DisplayUser_F_Format(int* codes, int count, MACH_STATUS_SHORT* record);
// One -r row, printed; nothing for a null record or null codes.
void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* record);

// The texts DisplayUser_F_Format and DisplayUser_R_Format print, for the
// tests.
std::string UserFormatLine(int* codes, int count, MACH_STATUS_SHORT* record);
std::string UserRawLine(int* codes, int count, MACH_STATUS_SHORT* record);

}  // namespace vdstatus

#endif
