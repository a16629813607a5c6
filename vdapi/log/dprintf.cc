/*
 * Formats printf-style messages and sends them to the default printer, or to the program's hook
 * when one is installed. The dprintfx forms only open the argument list; vprintDefault tests the
 * category before it formats, tries toHook, and falls back to the printer's write. The
 * dprintfToBuf forms go through vformatMessage instead, which meets neither the category test nor
 * the hook.
 */
#include "vdapi/log/dprintf.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "common/generic_vector.h"
#include "vdapi/log/catalogue.h"

__attribute__((weak)) const char* MyName = "";
__attribute__((weak)) char* ExternDprintfBuffer = nullptr;
__attribute__((weak)) void (*ExternDprintfRoutine)(char*) = nullptr;

namespace {

void containerWarningToLog(const char* text) { dprintfx(D_ALWAYS, "%s", text); }

// Every program that logs gets the containers' warnings in its log. Set
// during static initialisation, before any thread can read it.
[[maybe_unused]] const bool kContainerWarningsLogged = (vd::containerWarning = containerWarningToLog, true);


// Hands `text` to the hook in pieces that fit its buffer. Returns false
// when no hook is installed.
bool toHook(const string& text) {
  static std::mutex hook_lock;
  // Held until the last piece is delivered, so two threads' messages cannot mix in the one buffer.
  // The mutex is not recursive: the routine must not print through dprintfx itself.
  std::lock_guard<std::mutex> guard(hook_lock);
  char* buf = ExternDprintfBuffer;
  void (*routine)(char*) = ExternDprintfRoutine;
  if (!buf || !routine) return false;
  const char* p = text.c_str();
  int left = text.length();
  // The body runs at least once, so an empty message still reaches the routine as an empty string.
  // A text of 10000 characters goes out as 8191 and then 1809.
  do {
    int n = left < vd::kDprintfBufferSize - 1 ? left : vd::kDprintfBufferSize - 1;
    memcpy(buf, p, static_cast<size_t>(n));
    buf[n] = '\0';
    routine(buf);
    p += n;
    left -= n;
  } while (left > 0);
  return true;
}

void vprintDefault(unsigned long long flags, int set, int number, const char* fmt, va_list ap) {
  Printer* p = Printer::defPrinter();
  if (!p || !p->enabled(flags)) return;
  // On the heap because write takes ownership; the hook only copies from it, so that path deletes
  // it here.
  string* text = new string(p->vformat(flags, set, number, fmt, ap));
  if (toHook(*text)) {
    delete text;
    return;
  }
  p->write(text);
}

}  // namespace

void dprintfx(unsigned long long flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintDefault(flags, -1, 0, fmt, ap);
  va_end(ap);
}

void dprintfx(unsigned long long flags, int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintDefault(flags, set, number, fmt, ap);
  va_end(ap);
}

void dprintfToBuf(string& buf, unsigned long long flags, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vd::vformatMessage(buf, flags, -1, 0, fmt, ap);
  va_end(ap);
}

void dprintfToBuf(string& buf, unsigned long long flags, int set, int number, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vd::vformatMessage(buf, flags, set, number, fmt, ap);
  va_end(ap);
}

namespace vd {

void vformatMessage(string& buf, unsigned long long flags, int set, int number, const char* fmt, va_list ap) {
  Printer* p = Printer::defPrinter();
  if (p) {
    buf = p->vformat(flags, set, number, fmt, ap);
    return;
  }
  Printer bare(nullptr, 0);
  buf = bare.vformat(flags, set, number, fmt, ap);
}

}  // namespace vd

const char* dprintf_command() { return MyName ? MyName : ""; }
