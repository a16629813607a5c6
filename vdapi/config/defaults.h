// The one table of configuration keys the library knows, with their default
// values and the form their values must have. param() falls back to it
// after the local machine's stanza and Vandl_config; the reader checks the
// value of every known key against its form and logs keys it does not know.
// Each program's keys are added to the table in defaults.cc.
#ifndef VDAPI_CONFIG_DEFAULTS_H
#define VDAPI_CONFIG_DEFAULTS_H

#include "vdapi/base/vd_string.h"

namespace vd {

// The form a key's value must have.
enum class KeyForm {
  kText,     // anything
  kInt,      // a decimal integer (optional sign)
  kCount,    // a decimal integer of 1 or more
  kBool,     // true/false/yes/no/1/0 in any case
  kChoice,   // one of the words of `choices`, in any case
  kWords,    // blank-separated words, each one of `choices`, in any case
};

struct KeyDefault {
  const char* key;      // upper case
  const char* value;    // the default, or null: the key has none
  KeyForm form;
  const char* choices;  // "|"-separated words for kChoice and kWords, else null
};

// The entry of `key` (compared without case), or null for a key the table
// does not list. Keys the log set-up reads by pattern (N_LOG, N_DEBUG,
// MAX_N_LOG, TRUNC_N_LOG_ON_OPEN, N_LOCK) and the per-class rules
// START_CLASS[c] and PREEMPT_CLASS[c] are known without an entry: see
// isKnownKey. Any thread.
const KeyDefault* findKeyDefault(const char* key);

// True when `key` is in the table or has one of the patterned forms.
bool isKnownKey(const char* key);

// The whole table, for the documentation test; *count gets its length.
const KeyDefault* keyDefaults(int* count);

// Checks `value` against the form of `entry`. Returns "" when it fits, else
// the reason ("not an integer", "not one of NONE DCE TQSEC").
string checkKeyForm(const KeyDefault& entry, const char* value);

// The reading of a boolean value: 1 for true/yes/1, 0 for false/no/0 (any
// case, surrounding blanks ignored), -1 for anything else.
int parseBool(const char* value);

}  // namespace vd

#endif
