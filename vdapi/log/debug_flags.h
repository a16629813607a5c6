// Debug categories: one 64-bit mask each, the same table in every program.
// A message names the categories it belongs to; the default printer writes
// it when it carries D_ALWAYS or one of its categories is enabled there.
#ifndef VDAPI_LOG_DEBUG_FLAGS_H
#define VDAPI_LOG_DEBUG_FLAGS_H

constexpr unsigned long long D_ALWAYS = 0x1ULL;
constexpr unsigned long long D_NOHEADER = 0x2ULL;  // no time stamp in front
constexpr unsigned long long D_TERMLOG = 0x4ULL;   // the daemon log goes to the terminal
constexpr unsigned long long D_DAEMON = 0x8ULL;
constexpr unsigned long long D_THREAD = 0x10ULL;   // "TI-n " in the header
constexpr unsigned long long D_LOCKING = 0x20ULL;
constexpr unsigned long long D_STREAM = 0x40ULL;
// Also the catalogue bit of a call: set, number and default text follow.
constexpr unsigned long long D_NLS = 0x80ULL;
constexpr unsigned long long D_SYSCALLS = 0x100ULL;
constexpr unsigned long long D_CKPT = 0x200ULL;
constexpr unsigned long long D_XDR = 0x400ULL;
constexpr unsigned long long D_SDO = 0x400ULL;
constexpr unsigned long long D_MALLOC = 0x800ULL;
constexpr unsigned long long D_LOAD = 0x1000ULL;
constexpr unsigned long long D_EXPR = 0x2000ULL;
constexpr unsigned long long D_PROC = 0x4000ULL;
constexpr unsigned long long D_JOB = 0x8000ULL;
constexpr unsigned long long D_MACHINE = 0x10000ULL;
constexpr unsigned long long D_FULLDEBUG = 0x20000ULL;
constexpr unsigned long long D_FILES = 0x40000ULL;
constexpr unsigned long long D_STANZAS = 0x80000ULL;
constexpr unsigned long long D_NEGOTIATE = 0x100000ULL;
constexpr unsigned long long D_SCHEDD = 0x100000ULL;
constexpr unsigned long long D_STARTD = 0x100000ULL;
constexpr unsigned long long D_GUI_DEBUG = 0x100000ULL;
constexpr unsigned long long D_STARTER = 0x100000ULL;
constexpr unsigned long long D_HIERARCHICAL = 0x200000ULL;
constexpr unsigned long long D_DEVELOPMENT = 0x400000ULL;
constexpr unsigned long long D_SWITCH = 0x800000ULL;
constexpr unsigned long long D_NQS = 0x1000000ULL;
constexpr unsigned long long D_ADAPTER = 0x2000000ULL;
constexpr unsigned long long D_QUEUE = 0x4000000ULL;
constexpr unsigned long long D_KERNEL = 0x8000000ULL;
constexpr unsigned long long D_AFS = 0x10000000ULL;
constexpr unsigned long long D_ACCOUNT = 0x20000000ULL;
constexpr unsigned long long D_DCE = 0x40000000ULL;
constexpr unsigned long long D_SECURITY = 0x40000000ULL;
constexpr unsigned long long D_SEVERE = 0x80000000ULL;
constexpr unsigned long long D_RESERVATION = 0x100000000ULL;
constexpr unsigned long long D_REFCOUNT = 0x200000000ULL;
constexpr unsigned long long D_RESOURCE = 0x400000000ULL;
constexpr unsigned long long D_MUSTER = 0x800000000ULL;
constexpr unsigned long long D_PCRED = 0x1000000000ULL;
constexpr unsigned long long D_LXCPUAFNT = 0x4000000000ULL;
constexpr unsigned long long D_SANDBOX = 0x2000000000000000ULL;
constexpr unsigned long long D_RESERVED1 = 0x4000000000000000ULL;
constexpr unsigned long long D_RESERVED2 = 0x8000000000000000ULL;

// What "D_ALL" enables: every bit of the low word but D_NOHEADER and
// D_TERMLOG (they change the form of the log, not what is in it), and the
// low 30 bits of the high word.
constexpr unsigned long long kDebugAll = 0x3FFFFFFFFFFFFFF9ULL;

struct DebugFlagName {
  const char* name;
  unsigned long long value;
};

// The 47 names in table order; names that share a value are one category.
extern const DebugFlagName DebugFlagNames[];
extern const int DebugFlagNameCount;

namespace vd {

// The value of a category name, compared without regard to case ("d_locking"
// is D_LOCKING). Returns 0 when the name is not in the table; "D_ALL" and
// "D_NONE" are not categories and give 0 too.
unsigned long long debugFlagValue(const char* name);

// Applies a blank-separated list of names to `mask` in order and returns the
// result: a name adds its bits, "-name" removes them, "D_ALL" sets kDebugAll,
// "D_NONE" clears everything. Names compare without case. Each name that is
// not in the table is counted in *unknown (when given) and otherwise skipped,
// so one misspelt name costs nothing but itself.
unsigned long long applyDebugFlags(unsigned long long mask, const char* text, int* unknown);

}  // namespace vd

#endif
