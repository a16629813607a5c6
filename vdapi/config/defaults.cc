/*
 * Answers which configuration keys exist, what default each one carries and whether a value fits
 * its key, all from one constant array. Lookups hand out pointers into that array, so an entry
 * lives as long as the process and a caller never frees it. A key accepted only for its name
 * pattern has no entry, so a true result from isKnownKey does not mean that findKeyDefault returns
 * something for checkKeyForm to use. Nothing here changes shared state, so calls need no lock and
 * no particular order.
 */
#include "vdapi/config/defaults.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace vd {
namespace {

using F = KeyForm;

// Sorted by nothing in particular; looked up by a linear search, which is
// fast enough for a table read a few hundred times per configuration load.
const KeyDefault kDefaults[] = {
    // Files and directories.
    {"ADMIN_FILE", nullptr, F::kText, nullptr},
    {"SPOOL", nullptr, F::kText, nullptr},
    {"EXECUTE", nullptr, F::kText, nullptr},
    {"LOG", nullptr, F::kText, nullptr},
    {"COMM", nullptr, F::kText, nullptr},
    {"BIN", nullptr, F::kText, nullptr},
    {"HISTORY", nullptr, F::kText, nullptr},
    {"RESERVATION_HISTORY", nullptr, F::kText, nullptr},
    {"GLOBAL_HISTORY", nullptr, F::kText, nullptr},
    {"HISTORY_PERMISSION", nullptr, F::kText, nullptr},
    {"HOSTS_FILE", nullptr, F::kText, nullptr},
    {"MUNGE_SOCKET", "/run/munge/munge.socket.2", F::kText, nullptr},
    {"MAIL", "/usr/sbin/sendmail", F::kText, nullptr},
    // Programs.
    {"MASTER", nullptr, F::kText, nullptr},
    {"MASTER_LOG", nullptr, F::kText, nullptr},
    {"CKPT_CLEANUP_PROGRAM", nullptr, F::kText, nullptr},
    {"CLUSTER_METRIC", nullptr, F::kText, nullptr},
    {"CLUSTER_USER_MAPPER", nullptr, F::kText, nullptr},
    {"NQS_DIR", nullptr, F::kText, nullptr},
    {"PVM_ROOT", nullptr, F::kText, nullptr},
    // Hosts and ports.
    {"CENTRAL_MANAGER_LIST", nullptr, F::kText, nullptr},
    {"MACHINE_LIST", nullptr, F::kText, nullptr},
    {"HOSTNAME", nullptr, F::kText, nullptr},
    {"BIND_ADDRESS", nullptr, F::kText, nullptr},
    {"SCHEDD_STREAM_PORT", "9605", F::kInt, nullptr},
    {"SCHEDD_STATUS_PORT", "9606", F::kInt, nullptr},
    {"STARTD_STREAM_PORT", "9611", F::kInt, nullptr},
    {"NEGOTIATOR_STREAM_PORT", "9614", F::kInt, nullptr},
    {"MASTER_STREAM_PORT", "9616", F::kInt, nullptr},
    {"MASTER_DGRAM_PORT", "9617", F::kInt, nullptr},
    // Administration and security.
    {"VANDL_USERID", "vandl", F::kText, nullptr},
    {"VANDL_ADMIN", nullptr, F::kText, nullptr},
    {"SECURITY_MECHANISM", "NONE", F::kChoice, "NONE|DCE|TQSEC"},
    {"DCE_ENABLEMENT", "false", F::kBool, nullptr},
    {"AUTHENTICATION_PAIR", nullptr, F::kText, nullptr},
    {"SEC_ADMIN_GROUP", nullptr, F::kText, nullptr},
    {"SEC_SERVICES_GROUP", nullptr, F::kText, nullptr},
    {"DCE_ADMIN_GROUP", nullptr, F::kText, nullptr},
    {"DCE_SERVICES_GROUP", nullptr, F::kText, nullptr},
    {"MACHINE_AUTHENTICATE", "false", F::kBool, nullptr},
    // Times.
    {"TIMER_SCALE", "1", F::kCount, nullptr},
    {"STREAM_TIMEOUT", "60", F::kCount, nullptr},
    {"CONNECT_TIMEOUT", "10", F::kCount, nullptr},
    {"REMOTE_CMD_TIMEOUT", "600", F::kCount, nullptr},
    {"SCHEDD_INTERVAL", "0", F::kInt, nullptr},
    {"CKPT_CLEANUP_INTERVAL", "0", F::kInt, nullptr},
    {"POLLING_FREQUENCY", "5", F::kText, nullptr},
    {"POLLS_PER_UPDATE", "24", F::kText, nullptr},
    {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL", "300", F::kInt, nullptr},
    {"CENTRAL_MANAGER_TIMEOUT", "6", F::kInt, nullptr},
    {"JOB_LIMIT_POLICY", nullptr, F::kInt, nullptr},
    {"JOB_ACCT_Q_POLICY", "300", F::kInt, nullptr},
    // The central manager.
    {"NEGOTIATOR_INTERVAL", "30", F::kInt, nullptr},
    {"MACHPRIO", nullptr, F::kText, nullptr},
    {"SYSPRIO", nullptr, F::kText, nullptr},
    {"SYSPRIO_THRESHOLD_TO_IGNORE_STEP", nullptr, F::kInt, nullptr},
    {"SCHEDULE_BY_RESOURCES", nullptr, F::kText, nullptr},
    {"FLOATING_RESOURCES", nullptr, F::kText, nullptr},
    {"SKYLOOM_ENABLED", "false", F::kBool, nullptr},
    {"SKYLOOM_DESCRIPTION_FILE", nullptr, F::kText, nullptr},
    {"NEGOTIATOR_CYCLE_DELAY", "20", F::kInt, nullptr},
    {"REJECT_MEMORY", "300", F::kInt, nullptr},
    {"CM_RESYNC_INTERVAL", "900", F::kInt, nullptr},
    {"CM_STARTUP_SETTLE", "10", F::kInt, nullptr},
    {"RESERVATION_CAN_BE_EXCEEDED", "false", F::kBool, nullptr},
    {"RESERVATION_SETUP_TIME", "60", F::kInt, nullptr},
    // The master.
    {"RESTARTS_PER_HOUR", "12", F::kInt, nullptr},
    {"START_DAEMONS", "true", F::kBool, nullptr},
    {"PUBLISH_OBITUARIES", "true", F::kBool, nullptr},
    {"OBITUARY_LOG_LENGTH", "25", F::kInt, nullptr},
    {"SCHEDULER_TYPE", "VD_DEFAULT", F::kChoice, "VD_DEFAULT|BACKFILL|API|GANG"},
    {"VORTISK_ENABLEMENT", "false", F::kBool, nullptr},
    {"NEGOTIATOR", nullptr, F::kText, nullptr},
    {"SCHEDD", nullptr, F::kText, nullptr},
    {"STARTD", nullptr, F::kText, nullptr},
    {"KBDD", nullptr, F::kText, nullptr},
    {"STARTER", nullptr, F::kText, nullptr},
    {"NEGOTIATOR_LOG", nullptr, F::kText, nullptr},
    {"SCHEDD_LOG", nullptr, F::kText, nullptr},
    {"STARTD_LOG", nullptr, F::kText, nullptr},
    {"KBDD_LOG", nullptr, F::kText, nullptr},
    {"STARTER_LOG", nullptr, F::kText, nullptr},
    {"STARTD_RUNS_HERE", "true", F::kBool, nullptr},
    {"KBDD_RUNS_HERE", "false", F::kBool, nullptr},
    // The keyboard daemon's display and its authority file.
    {"KBDD_DISPLAY", ":0", F::kText, nullptr},
    {"KBDD_XAUTHORITY", nullptr, F::kText, nullptr},
    {"CORE_DIR", nullptr, F::kText, nullptr},
    {"SAVELOGS", nullptr, F::kText, nullptr},
    {"FS_INTERVAL", "5", F::kInt, nullptr},
    {"FS_NOTIFY", "-1 -1", F::kText, nullptr},
    {"FS_SUSPEND", "-1 -1", F::kText, nullptr},
    {"FS_TERMINATE", "-1 -1", F::kText, nullptr},
    {"INODE_NOTIFY", "-1 -1", F::kText, nullptr},
    {"INODE_SUSPEND", "-1 -1", F::kText, nullptr},
    {"INODE_TERMINATE", "-1 -1", F::kText, nullptr},
    {"REMOTE_SHELL", "/usr/bin/rsh", F::kText, nullptr},
    // Jobs and accounting.
    {"ACCT", nullptr, F::kWords, "A_OFF|A_ON|A_DETAIL|A_RES"},
    {"MAX_JOB_REJECT", "-1", F::kInt, nullptr},
    {"ACTION_ON_MAX_REJECT", "HOLD", F::kChoice, "HOLD|USER_HOLD|SYSTEM_HOLD|CANCEL"},
    // The machine daemon and its starters.
    {"STARTER", nullptr, F::kText, nullptr},
    {"MAX_STARTERS", nullptr, F::kCount, nullptr},
    {"PRESTARTED_STARTERS", "0", F::kInt, nullptr},
    {"JOB_PROLOG", nullptr, F::kText, nullptr},
    {"JOB_EPILOG", nullptr, F::kText, nullptr},
    {"JOB_USER_PROLOG", nullptr, F::kText, nullptr},
    {"JOB_USER_EPILOG", nullptr, F::kText, nullptr},
    {"EXCLUSIVE_ACCOUNTING", "false", F::kBool, nullptr},
    {"RSET_SUPPORT", "0", F::kInt, nullptr},
    {"CLASS", nullptr, F::kText, nullptr},
    {"RESOURCES", nullptr, F::kText, nullptr},
    {"ENFORCE_RESOURCE_USAGE", "false", F::kBool, nullptr},
    {"STARTD_CGROUP_ROOT", "/sys/fs/cgroup/vandl.startd", F::kText, nullptr},
    {"START", nullptr, F::kText, nullptr},
    {"SUSPEND", nullptr, F::kText, nullptr},
    {"CONTINUE", nullptr, F::kText, nullptr},
    {"VACATE", nullptr, F::kText, nullptr},
    {"KILL", nullptr, F::kText, nullptr},
    {"MACHINE_MODE", nullptr, F::kText, nullptr},
    {"CUSTOM_METRIC", nullptr, F::kInt, nullptr},
    // Diagnostics: their tests are fixed where they are read.
    {"PRINT_BTREE_INFO_SCHEDD", nullptr, F::kText, nullptr},
    {"PRINT_BTREE_INFO_MASTER", nullptr, F::kText, nullptr},
};

// `len` must be the length of `text`. The strict comparison asks for at least one character before
// the tail, so "_LOG" alone does not end with "_LOG" while "X_LOG" does.
bool endsWith(const char* text, size_t len, const char* tail) {
  size_t n = strlen(tail);
  return len > n && strncasecmp(text + len - n, tail, n) == 0;
}

// A `text` shorter than `head` is safe to pass: the comparison stops at its terminator and reports
// a difference.
bool startsWith(const char* text, const char* head) { return strncasecmp(text, head, strlen(head)) == 0; }

// True for "NAME[x]" with a non-empty x and nothing after the "]".
bool bracketed(const char* key, const char* name) {
  // A match of n characters proves that key has at least that many, so key[n] can be read; at
  // worst it is the terminator, which is not '['.
  size_t n = strlen(name);
  if (strncasecmp(key, name, n) != 0 || key[n] != '[') return false;
  size_t len = strlen(key);
  // The two extra characters are the brackets, so the length must exceed n + 2 to leave something
  // between them: for START_CLASS (n = 11), "START_CLASS[]" has length 13 and fails,
  // "START_CLASS[a]" has 14 and passes.
  return len > n + 2 && key[len - 1] == ']';
}

// The i-th "|"-separated word of `choices` into `word`; false past the end.
bool choiceAt(const char* choices, int i, string* word) {
  // Each round moves p just past the next bar. With "NONE|DCE|TQSEC" and i = 1, p lands on
  // "DCE|TQSEC" and the word ends at the following bar, giving "DCE"; with i = 3 no bar is left
  // for the third round and the result is false.
  const char* p = choices;
  for (int k = 0; k < i; ++k) {
    p = strchr(p, '|');
    if (!p) return false;
    ++p;
  }
  // The last word has no bar after it and runs to the end of the text.
  const char* end = strchr(p, '|');
  *word = end ? string(p, static_cast<int>(end - p)) : string(p);
  return true;
}

// Compares whole words, so a prefix such as "BACK" does not match "BACKFILL".
bool isChoice(const char* choices, const char* word) {
  string w;
  // No count of the words is kept; choiceAt returning false past the last one ends the loop.
  for (int i = 0; choiceAt(choices, i, &w); ++i) {
    if (strcasecmp(w.c_str(), word) == 0) return true;
  }
  return false;
}

// Turns the table's bars into blanks for the message text: "NONE|DCE|TQSEC" becomes "NONE DCE
// TQSEC".
string choiceList(const char* choices) {
  string out;
  string w;
  for (int i = 0; choiceAt(choices, i, &w); ++i) {
    if (i > 0) out += " ";
    out += w;
  }
  return out;
}

// Blanks may surround the number, but any other character after the digits makes it fail. *out is
// written only on success. `value` must not be null.
bool isInteger(const char* value, long long* out) {
  const char* p = value;
  while (*p == ' ' || *p == '\t') ++p;
  // Remembers where the sign would be, since p moves past it and the digits are gathered without
  // it.
  const char* start = p;
  if (*p == '+' || *p == '-') ++p;
  // At least one digit is required, which turns down an empty value, blanks alone and a lone sign.
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v small enough that the next multiplication by ten cannot
    // overflow, however long the digit string. The limit applies before the sign, so the accepted
    // range is -2147483647 to 2147483647.
    if (v > 0x7fffffffLL) return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p) return false;
  *out = *start == '-' ? -v : v;
  return true;
}

}  // namespace

// The search stops at the first entry whose name matches, so a later entry with the same key is
// not reached from here.
const KeyDefault* findKeyDefault(const char* key) {
  if (!key) return nullptr;
  for (const KeyDefault& d : kDefaults) {
    if (strcasecmp(d.key, key) == 0) return &d;
  }
  return nullptr;
}

// The table is asked first and the patterns only afterwards, so a listed key such as SCHEDD_LOG is
// settled by its own entry.
bool isKnownKey(const char* key) {
  if (!key || !*key) return false;
  if (findKeyDefault(key)) return true;
  size_t len = strlen(key);
  if (bracketed(key, "START_CLASS") || bracketed(key, "PREEMPT_CLASS")) return true;
  // This form needs its own test because the key ends in "_ON_OPEN", which none of the plain
  // endings below would catch.
  if (startsWith(key, "TRUNC_") && endsWith(key, len, "_LOG_ON_OPEN")) return true;
  if (startsWith(key, "MAX_") && endsWith(key, len, "_LOG")) return true;
  return endsWith(key, len, "_LOG") || endsWith(key, len, "_DEBUG") || endsWith(key, len, "_LOCK");
}

// The length is computed from the array itself, so a new entry is counted without further change.
// `count` may be null when the caller does not want it.
const KeyDefault* keyDefaults(int* count) {
  if (count) *count = static_cast<int>(sizeof kDefaults / sizeof kDefaults[0]);
  return kDefaults;
}

// Null, empty and blank values all give -1, so a caller can tell "no usable value" from an
// explicit false.
int parseBool(const char* value) {
  if (!value) return -1;
  while (*value == ' ' || *value == '\t') ++value;
  size_t len = strlen(value);
  while (len > 0 && (value[len - 1] == ' ' || value[len - 1] == '\t')) --len;
  // The copy gives the trimmed text its own terminator, which the whole-string comparisons need;
  // `value` itself is left untouched.
  string v(value, static_cast<int>(len));
  const char* t = v.c_str();
  if (!strcasecmp(t, "true") || !strcasecmp(t, "yes") || !strcmp(t, "1")) return 1;
  if (!strcasecmp(t, "false") || !strcasecmp(t, "no") || !strcmp(t, "0")) return 0;
  return -1;
}

// An empty result means the value fits, so each failing case must return some text. Only kText
// accepts a null `value`, because the other forms read it, and kChoice and kWords also need an
// entry with non-null choices.
string checkKeyForm(const KeyDefault& entry, const char* value) {
  long long n = 0;
  switch (entry.form) {
    case F::kText:
      return string();
    case F::kInt:
      // Only the yes or no matters here; n is merely the place isInteger needs for its result.
      return isInteger(value, &n) ? string() : string("not an integer");
    case F::kCount:
      // isInteger must come first, as n holds the number only after it succeeds. "+3" passes,
      // while "0" and "-1" are integers but fail the second test.
      return isInteger(value, &n) && n >= 1 ? string() : string("not an integer of 1 or more");
    case F::kBool:
      return parseBool(value) >= 0 ? string() : string("not one of true false yes no 1 0");
    case F::kChoice: {
      // Works on a copy so that blanks after the word can be cut off before the comparison: "GANG
      // " is checked as "GANG".
      string v(value);
      while (v.length() > 0 && (v[v.length() - 1] == ' ' || v[v.length() - 1] == '\t')) v = v.substr(0, v.length() - 1);
      return isChoice(entry.choices, v.c_str()) ? string() : "not one of " + choiceList(entry.choices);
    }
    case F::kWords: {
      // An empty or blank value holds no word to refuse and therefore fits.
      const char* p = value;
      while (*p) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        // Reached when only blanks were left after the last word, as in "A_ON ". Without this exit
        // an empty word would be looked up and refused.
        if (p == start) break;
        string w(start, static_cast<int>(p - start));
        // The first word that is not a choice ends the check and is quoted in the reason, so "A_ON
        // A_X" reports "A_X" and later words go unexamined.
        if (!isChoice(entry.choices, w.c_str())) return "\"" + w + "\" is not one of " + choiceList(entry.choices);
      }
      return string();
    }
  }
  // Each listed form returns inside the switch; this covers a form value outside the enumeration.
  return string();
}

}  // namespace vd
