// Printer: filters messages by debug category, looks catalogued messages up,
// puts the log header in front and hands each finished message to its
// output object. `dprintfx` prints through the default printer.
#ifndef VDAPI_LOG_PRINTER_H
#define VDAPI_LOG_PRINTER_H

#include <nl_types.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <shared_mutex>

#include "vdapi/base/vd_string.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer_obj.h"

class Printer {
 public:
  // `out` (may be null: prints nothing) is owned by the printer. `mask` is
  // the set of enabled categories. The use count starts at 0.
  Printer(PrinterObj* out, unsigned long long mask);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;
  // Deletes the output object and closes the catalogue. A printer that is
  // still the default stops being it, so dprintfx never reaches a dead one.
  virtual ~Printer();

  // True when a message of categories `flags` would be written: it carries
  // D_ALWAYS or an enabled category, and printing is on. One atomic load and
  // one AND, so callers test it before computing costly trace arguments:
  //   if (vd::debugEnabled(D_LOCKING)) dprintfx(D_LOCKING, ..., state());
  bool enabled(unsigned long long flags) const {
    return (flags & effective_.load(std::memory_order_relaxed)) != 0;
  }

  unsigned long long mask() const { return mask_.load(std::memory_order_relaxed); }
  // Replaces the enabled categories. Any thread.
  void setMask(unsigned long long mask);

  // Builds the text of one message: the header unless D_NOHEADER is in
  // `flags` or in the mask, then the body. With set < 0 `fmt` is the format;
  // otherwise the catalogue's text for (set, number) is used when it reads
  // the same argument types as `fmt`, the default. No category test: the
  // caller tests enabled(flags) first. Any thread.
  string vformat(unsigned long long flags, int set, int number, const char* fmt, va_list ap);
  // Hands a finished message (owned from the call on) to the output object;
  // returns its count, 0 without an output object. Any thread.
  int write(string* message);

  // Opens the catalogue `name` for this printer (see nls_init); a previous
  // one is closed. Returns 0 when a catalogue was opened, -1 when none was
  // found, which is no error: every message then prints its default.
  // Called during set-up, before other threads print through the printer.
  int catalog(const char* name, const char* program, int flags);
  nl_catd catalogHandle() const { return catd_; }

  // The output object (owned by the printer; may be null).
  PrinterObj* output() const { return out_; }
  // Replaces the output object; the old one is deleted once no thread
  // writes through it. Takes ownership of `out`.
  void setOutput(PrinterObj* out);

  // enablePrint(0) stops printing, enablePrint(non-zero) resumes it.
  void enablePrint(int on);
  // Stops printing for good, down to the output object: used before the
  // descriptors under it are closed. enablePrint does not undo it.
  void disablePrint();
  int printing() const { return on_ ? 1 : 0; }

  // The use count, changed under the printer's own lock. rel_ref deletes
  // the printer when the count reaches 0 and aborts when it would go below
  // 0 (a release without a take is a broken invariant). Both return the
  // new count.
  int get_ref();
  int rel_ref();

  // The default printer, used by dprintfx; null prints nothing. The printer
  // is not referenced by being the default: its owner keeps it alive while
  // it is the default. Switching is meant for a program's set-up, while one
  // thread runs.
  static void setDefPrinter(Printer* p);
  static Printer* defPrinter() { return def_.load(std::memory_order_acquire); }
  static Printer* getDefPrinter() { return defPrinter(); }

 protected:
  // Appends the log header to `out`: the local time as "MM/DD HH:MM:SS ",
  // then "TI-n " (n the writing thread's number) when D_THREAD is enabled.
  virtual void appendHeader(string& out);

 private:
  void updateEffective();

  std::atomic<unsigned long long> mask_;
  std::atomic<unsigned long long> effective_;  // mask_ | D_ALWAYS, or 0 when off
  std::atomic<bool> on_{true};
  std::atomic<bool> disabled_{false};
  std::mutex state_lock_;         // guards the use count and on/off switching
  int refs_ = 0;                  // under state_lock_
  std::shared_mutex out_lock_;    // writers share it; setOutput takes it whole
  PrinterObj* out_;               // under out_lock_
  nl_catd catd_;
  static std::atomic<Printer*> def_;
};

// The printer the programs build: a Printer with an optional line label
// written after the time stamp. Built without an output object it writes to
// standard error until the daemon's log is configured (dprintf_config).
class VdPrinter : public Printer {
 public:
  VdPrinter();
  VdPrinter(PrinterObj* out, unsigned long long mask) : Printer(out, mask) {}

  // Text put after the time stamp of every header (" vduserproxy(-i) ").
  // Set during set-up, before other threads print.
  void setLabel(const char* label) { label_ = label; }

 protected:
  void appendHeader(string& out) override;

 private:
  string label_;
};

namespace vd {

// The writing thread's number in "TI-n": 1 for the first thread that asks,
// then counting up; fixed for the life of the thread.
int threadIndex();

}  // namespace vd

#endif
