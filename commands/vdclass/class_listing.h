// One pass of vdclass's listing: the class query sent, the standard table
// or the long listing of each class, then the notes naming the classes
// whose slot figures MAX_STARTERS or MAXJOBS hold down. Everything prints
// through the default printer and the catalogue (set 7 unless noted).
#ifndef COMMANDS_VDCLASS_CLASS_LISTING_H
#define COMMANDS_VDCLASS_CLASS_LISTING_H

#include <string>

#include "vdapi/base/vd_string.h"
#include "vdapi/client/query_api.h"

namespace vdclass {

// How a pass ended.
enum class PassResult {
  kListed,       // the classes (and their notes) were printed
  kEmpty,        // the central manager named no class: nothing printed
  kFailed,       // no answer: "Failed to connect ... in <cluster>" printed
  kFailedLocal,  // no answer and no cluster list: 3861-041 printed
};

// Sends `query` (set up by the caller) to the central manager, prints
// what it answers and frees the answer and the query. With
// VD_CLUSTER_LIST set and not empty a failure is reported under that
// cluster's name (after the library's own report); otherwise 3861-041.
// The constrained lists are emptied first.
PassResult DisplayClassInformation(VD_element* query);

// The standard line of one class: the name cut to 15 characters (a
// longer one shows 14 and "-"), the job CPU and CPU limits ("undefined"
// below 0, "unlimited" from 2147483647 on, else d+hh:mm:ss), the free and
// maximum slots (0 below 0, "9999+" above 9999) and the description cut
// to 256 characters (a longer one shows 255 and "-"). Null texts are "".
string FormatClassShortRecord(const char* name, long long jobCpu, long long cpu, int freeSlots, int maxSlots,
                              const char* description);

// `text` without its surrounding double quotes: null gives "", a text not
// beginning with a quote is returned itself, otherwise a copy in a static
// buffer, valid until the next call, without the first quote and without
// the last character when it is a quote.
const char* RemoveQuotes(const char* text);

// A NULL-terminated list as one text, every entry followed by one blank;
// null gives "".
std::string strings_to_string(char** list);

// The notes of the pass: with classes named on the command line
// (Selected_Classes) only the named ones the lists hold, else every entry.
void DisplayConstrainedClassListInfo();
void DisplayConstrainedGlobalInfo();

}  // namespace vdclass

#endif
