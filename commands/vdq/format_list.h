// The categories of vdq's custom (-f) and raw (-r) listings; the list is
// read by GetUserFormatList (user_format_list.h) with vdq's lookup.
#ifndef COMMANDS_VDQ_FORMAT_LIST_H
#define COMMANDS_VDQ_FORMAT_LIST_H

#include "commands/vdq/user_format_list.h"

// One category: its word without "%", its code, the header's catalogue
// number and default (set 14), the column width, the dash line's number
// and text.
struct VdqCategory {
  const char* word;
  int code;
  int header_number;
  const char* header;
  int width;
  int dash_number;
  const char* dashes;
};

constexpr int kVdqCategoryCount = 26;
extern const VdqCategory kVdqCategories[kVdqCategoryCount];

// The category of `code`, null when none has it.
const VdqCategory* FindCategory(int code);

// Looks `name` (without its "%") up: 0 with its code when it is not among
// the first `format_count` entries of `formats`, -2 with its code when it
// is, -1 with code -1 when no category has that name.
int CheckUserFormat(const char* name, const int* formats, int format_count, int* code);

#endif
