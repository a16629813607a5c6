/*
 * Translates between category names and mask bits. One table holds the pairs, debugFlagValue
 * searches it without regard to case, and applyDebugFlags splits a configured text into words and
 * applies them from left to right to a mask passed by value. Order therefore matters: "D_ALL
 * -D_LOCKING" leaves D_LOCKING off, while "-D_LOCKING D_ALL" turns it on again.
 */
#include "vdapi/log/debug_flags.h"

#include <strings.h>

#include <cstring>

// Some names share a value, as D_XDR and D_SDO do, so adding or removing one does the same to the
// other.
const DebugFlagName DebugFlagNames[] = {
    {"D_ALWAYS", D_ALWAYS},
    {"D_NOHEADER", D_NOHEADER},
    {"D_TERMLOG", D_TERMLOG},
    {"D_DAEMON", D_DAEMON},
    {"D_THREAD", D_THREAD},
    {"D_LOCKING", D_LOCKING},
    {"D_STREAM", D_STREAM},
    {"D_NLS", D_NLS},
    {"D_SYSCALLS", D_SYSCALLS},
    {"D_CKPT", D_CKPT},
    {"D_XDR", D_XDR},
    {"D_SDO", D_SDO},
    {"D_MALLOC", D_MALLOC},
    {"D_LOAD", D_LOAD},
    {"D_EXPR", D_EXPR},
    {"D_PROC", D_PROC},
    {"D_JOB", D_JOB},
    {"D_MACHINE", D_MACHINE},
    {"D_FULLDEBUG", D_FULLDEBUG},
    {"D_FILES", D_FILES},
    {"D_STANZAS", D_STANZAS},
    {"D_NEGOTIATE", D_NEGOTIATE},
    {"D_SCHEDD", D_SCHEDD},
    {"D_STARTD", D_STARTD},
    {"D_GUI_DEBUG", D_GUI_DEBUG},
    {"D_STARTER", D_STARTER},
    {"D_HIERARCHICAL", D_HIERARCHICAL},
    {"D_DEVELOPMENT", D_DEVELOPMENT},
    {"D_SWITCH", D_SWITCH},
    {"D_NQS", D_NQS},
    {"D_ADAPTER", D_ADAPTER},
    {"D_QUEUE", D_QUEUE},
    {"D_KERNEL", D_KERNEL},
    {"D_AFS", D_AFS},
    {"D_ACCOUNT", D_ACCOUNT},
    {"D_DCE", D_DCE},
    {"D_SECURITY", D_SECURITY},
    {"D_SEVERE", D_SEVERE},
    {"D_RESERVATION", D_RESERVATION},
    {"D_REFCOUNT", D_REFCOUNT},
    {"D_RESOURCE", D_RESOURCE},
    {"D_MUSTER", D_MUSTER},
    {"D_PCRED", D_PCRED},
    {"D_LXCPUAFNT", D_LXCPUAFNT},
    {"D_SANDBOX", D_SANDBOX},
    {"D_RESERVED1", D_RESERVED1},
    {"D_RESERVED2", D_RESERVED2},
};

const int DebugFlagNameCount = sizeof DebugFlagNames / sizeof DebugFlagNames[0];
// Stops the build when a name is added or dropped without changing the count here.
static_assert(sizeof DebugFlagNames / sizeof DebugFlagNames[0] == 47);

namespace vd {

// Zero can mean "not found" because no entry in the table has that value.
unsigned long long debugFlagValue(const char* name) {
  for (int i = 0; i < DebugFlagNameCount; ++i) {
    if (strcasecmp(name, DebugFlagNames[i].name) == 0) return DebugFlagNames[i].value;
  }
  return 0;
}

unsigned long long applyDebugFlags(unsigned long long mask, const char* text, int* unknown) {
  if (unknown) *unknown = 0;
  if (!text) return mask;
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n') ++p;
    size_t len = static_cast<size_t>(p - start);
    // Only blanks were left at the end of the text.
    if (len == 0) break;
    bool remove = *start == '-';
    if (remove) {
      ++start;
      --len;
    }
    char word[64];
    // The longest word that fits is 63 characters plus the terminator; a longer one, or a lone
    // "-", counts as unknown.
    if (len == 0 || len >= sizeof word) {
      if (unknown) ++*unknown;
      continue;
    }
    memcpy(word, start, len);
    word[len] = '\0';
    unsigned long long bits;
    if (strcasecmp(word, "D_ALL") == 0) {
      // "-D_ALL" clears just these bits: D_NOHEADER, D_TERMLOG, D_RESERVED1 and D_RESERVED2 keep
      // their state.
      bits = kDebugAll;
    } else if (strcasecmp(word, "D_NONE") == 0) {
      // Removing nothing and setting nothing are the same: both clear all.
      mask = 0;
      continue;
    } else {
      bits = debugFlagValue(word);
      if (bits == 0) {
        if (unknown) ++*unknown;
        continue;
      }
    }
    // From mask 0x1, "D_LOCKING D_STREAM -D_LOCKING" gives 0x21, 0x61 and then 0x41.
    mask = remove ? (mask & ~bits) : (mask | bits);
  }
  return mask;
}

}  // namespace vd
