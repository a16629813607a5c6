// dprintfx: every program's way to write a message through the default
// printer. Two forms, told apart by their arguments:
//   dprintfx(D_ALWAYS, "%s: started\n", name);             a printf format
//   dprintfx(0x83, 1, 9, "%1$s: 3861-010 Unable ...\n", MyName);
//                     catalogue set, number, default format, values
// A catalogued call carries the catalogue bit D_NLS by convention (user
// messages 0x83, daemon lines 0x81, dprintfToBuf 0x82); the bit is also an
// ordinary category. The compiler checks every default format against its
// values, and a catalogue text is used only when it reads the same types
// (vd::catalogText), so no catalogue can make a call read the wrong type.
// Catalogued calls with literal set, number and default text are collected
// into the catalogue at build time (docs/catalogue.md).
#ifndef VDAPI_LOG_DPRINTF_H
#define VDAPI_LOG_DPRINTF_H

#include <cstdarg>

#include "vdapi/base/vd_string.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer.h"

// Writes the message when it carries D_ALWAYS or a category enabled in the
// default printer; nothing is formatted otherwise, and nothing happens
// without a default printer. Any thread.
void dprintfx(unsigned long long flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dprintfx(unsigned long long flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Formats like dprintfx into `buf`, replacing its content; there is no
// category test (the text is always made). The header is put in front
// unless D_NOHEADER is in `flags`. Catalogue texts come from the default
// printer's catalogue (defaults when there is none). Any thread.
void dprintfToBuf(string& buf, unsigned long long flags, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dprintfToBuf(string& buf, unsigned long long flags, int set, int number, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));

// The program's name as set in MyName ("" when unset). Never null.
const char* dprintf_command();

// The program's name, set first thing in main; "%1$s" of user messages.
extern const char* MyName;

// The message hook: while both are set, each message that passes the
// category test is copied into ExternDprintfBuffer, which must hold
// vd::kDprintfBufferSize bytes, and ExternDprintfRoutine is called with it;
// the default printer's output object then gets nothing. A longer message
// arrives in consecutive pieces of at most kDprintfBufferSize - 1 bytes.
// Calls into the hook are serialised. A program that defines these two
// itself (same types) replaces the library's.
extern char* ExternDprintfBuffer;
extern void (*ExternDprintfRoutine)(char*);

namespace vd {

constexpr int kDprintfBufferSize = 8192;

// dprintfToBuf with a va_list: the text the default printer would make
// (header and label included unless D_NOHEADER), replacing `buf`. Without a
// default printer the defaults are used and the header has no label.
void vformatMessage(string& buf, unsigned long long flags, int set, int number, const char* fmt, va_list ap);

// True when a message of `flags` would be written by the default printer.
// Test it before computing arguments that cost something (a lock's state
// text, a size walk): dprintfx formats nothing for a disabled category, but
// its arguments are computed by the caller.
inline bool debugEnabled(unsigned long long flags) {
  Printer* p = Printer::defPrinter();
  return p && p->enabled(flags);
}

}  // namespace vd

#endif
