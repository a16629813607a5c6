// Setting up a program's log from its configuration keys. For a program
// name N (as "SCHEDD"):
//   N_DEBUG               blank-separated debug categories (set_debug_flags)
//   N_LOG                 the log file; required
//   TRUNC_N_LOG_ON_OPEN   a value beginning with 't' or 'T' empties the log
//                         when it is opened; anything else appends
//   MAX_N_LOG             size limit in bytes (65536 when not configured)
//   N_LOCK                read and kept with the log
// These are the generic versions; a program with a printer of its own (the
// graphical monitor) may define these global functions itself, and its
// definitions then replace the library's (see docs/logging.md).
#ifndef VDAPI_LOG_LOG_CONFIG_H
#define VDAPI_LOG_LOG_CONFIG_H

#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

class Printer;

// The terminal-log setting: while non-zero, set_debug_flags adds D_TERMLOG.
extern int Termlog;

// Replaces the default printer's categories with D_ALWAYS plus the list in
// `text` (see vd::applyDebugFlags: "D_ALL", "D_NONE", "-name", any case).
// Unknown names are skipped and reported in one D_ALWAYS line. Does nothing
// without a default printer.
void set_debug_flags(const char* text);

// Configures the log of program `name` from its keys (above) on the default
// printer, making a VdPrinter the default when there is none. With D_TERMLOG
// or D_NLS among the categories the log is descriptor `fd` made a copy of
// standard error ("Can't get error channel:" and exit 1 when that fails);
// otherwise the log file, moved onto `fd` when it is >= 0. For "STARTER" the
// file name gets ".<pid>". Throws a VdError* (caller deletes) with
// "No '%s' parameter specified." when N_LOG is missing or empty, and with
// "Cannot open log file '%s'" when the file cannot be opened; the printer is
// then unchanged.
void dprintf_config(const char* name, int fd);

// Applies N_DEBUG only (as set_debug_flags).
void dprintf_flags(const char* name);

// Makes descriptor `fd` the default printer's output (one write(2) per
// message; the descriptor is not closed by the library). Returns 0, or -1
// after "dprintf_init: failed to fdopen(%d)\n" on standard error when `fd`
// is not an open descriptor.
int dprintf_init(int fd);

namespace vd {

// How the log set-up reads a key: true with *value set when `key` is
// configured. The configuration code installs its reader at start-up; tests
// install their own. Null: no key is configured.
using ParamLookup = bool (*)(const char* key, string* value);
extern ParamLookup logParamLookup;

// set_debug_flags on a given printer; returns the number of unknown names.
int setDebugFlags(Printer* p, const char* text);

// The categories a program hands to a program it runs in the environment
// entry VD_COMMAND_DEBUG (the user proxy's first process to its second):
// when the entry is set and not empty, `p` gets D_ALWAYS plus its list, as
// set_debug_flags gives them, unknown names reported in one D_ALWAYS line.
// Returns 1 when the entry was applied, 0 when it is unset or empty (the
// printer is unchanged), and 0 for a null printer.
int applyCommandDebug(Printer* p);

}  // namespace vd

#endif
