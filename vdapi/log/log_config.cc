/*
 * Turns configuration keys into the default printer's category mask and output object.
 * dprintf_config does both: it computes the mask, builds a DaemonLogPrinter on a descriptor or a
 * file, and only then touches the printer, so a throw leaves the printer as it was. The other
 * entry points change just the mask or just the output. Keys are read through logParamLookup,
 * except VD_COMMAND_DEBUG, which comes from the environment.
 */
#include "vdapi/log/log_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdapi/log/daemon_log_printer.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

__attribute__((weak)) int Termlog = 0;

namespace vd {

ParamLookup logParamLookup = nullptr;

namespace {

bool lookup(const string& key, string* value) {
  // Read once, so the null test and the call use the same pointer.
  ParamLookup find = logParamLookup;
  return find && find(key.c_str(), value);
}

// The default printer, made (and kept for the life of the process) when
// there is none.
Printer* defaultOrNew() {
  Printer* p = Printer::defPrinter();
  if (p) return p;
  p = new VdPrinter;
  // The count starts at 0; this reference keeps a later pair of get_ref and rel_ref from reaching
  // 0 and deleting the default printer.
  p->get_ref();
  Printer::setDefPrinter(p);
  return p;
}

unsigned long long flagsFor(const char* name, int* unknown) {
  string text;
  lookup(string::format("%s_DEBUG", name), &text);
  unsigned long long mask = applyDebugFlags(D_ALWAYS, text.c_str(), unknown);
  if (Termlog) mask |= D_TERMLOG;
  return mask;
}

void reportUnknown(int unknown, const char* text) {
  if (unknown > 0) dprintfx(D_ALWAYS, "Unknown debug flags in \"%s\" are ignored.\n", text);
}

// MAX_N_LOG as a byte count; `bad` is set when a value is there but is not
// a positive number.
int maxLogFor(const char* name, bool* bad) {
  *bad = false;
  string text;
  if (!lookup(string::format("MAX_%s_LOG", name), &text)) return kDefaultMaxLog;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // The whole value must be a positive number that fits an int: "64k" stops at 'k' and gives the
  // default, as do "0" and "3000000000".
  if (errno != 0 || end == text.c_str() || *end != '\0' || v <= 0 || v > 0x7fffffff) {
    *bad = true;
    return kDefaultMaxLog;
  }
  return static_cast<int>(v);
}

}  // namespace

int setDebugFlags(Printer* p, const char* text) {
  if (!p) return 0;
  int unknown = 0;
  unsigned long long mask = applyDebugFlags(D_ALWAYS, text, &unknown);
  if (Termlog) mask |= D_TERMLOG;
  p->setMask(mask);
  return unknown;
}

int applyCommandDebug(Printer* p) {
  const char* text = getenv("VD_COMMAND_DEBUG");
  if (!p || !text || !*text) return 0;
  reportUnknown(setDebugFlags(p, text), text);
  return 1;
}

}  // namespace vd

__attribute__((weak)) void set_debug_flags(const char* text) {
  vd::reportUnknown(vd::setDebugFlags(Printer::defPrinter(), text), text ? text : "");
}

__attribute__((weak)) void dprintf_flags(const char* name) {
  Printer* p = Printer::defPrinter();
  if (!p) return;
  int unknown = 0;
  p->setMask(vd::flagsFor(name, &unknown));
  vd::reportUnknown(unknown, string::format("%s_DEBUG", name).c_str());
}

__attribute__((weak)) void dprintf_config(const char* name, int fd) {
  int unknown = 0;
  unsigned long long mask = vd::flagsFor(name, &unknown);
  PrinterObj* out;
  bool bad_max = false;
  string log_key = string::format("%s_LOG", name);
  if (mask & (D_TERMLOG | D_NLS)) {
    int copy;
    // dup3 fails with EINVAL when both descriptors are the same, so standard error itself is used
    // as it is.
    if (fd == STDERR_FILENO) {
      copy = fd;
    } else if (fd >= 0) {
      copy = dup3(STDERR_FILENO, fd, O_CLOEXEC);
    } else {
      copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    }
    if (copy < 0) {
      fprintf(stderr, "Can't get error channel: %s\n", strerror(errno));
      exit(1);
    }
    // A copy made here is the log's own; a number the caller chose is not.
    out = new vd::DaemonLogPrinter(copy, fd < 0);
  } else {
    string path;
    if (!vd::lookup(log_key, &path) || path.empty()) {
      throw new VdError(1, D_ALWAYS | D_NOHEADER, "No '%s' parameter specified.", log_key.c_str());
    }
    // The process id gives each running starter a file of its own.
    if (strcmp(name, "STARTER") == 0) path.appendf(".%d", static_cast<int>(getpid()));
    string trunc;
    vd::lookup(string::format("TRUNC_%s_LOG_ON_OPEN", name), &trunc);
    string lock;
    vd::lookup(string::format("%s_LOCK", name), &lock);
    vd::DaemonLogPrinter* log = new vd::DaemonLogPrinter(path.c_str(), vd::maxLogFor(name, &bad_max), fd);
    log->setTruncate(trunc[0] == 't' || trunc[0] == 'T');
    log->setLockSetting(lock.c_str());
    if (log->open(nullptr) != 0) {
      // The printer does not own the log yet, so it must be deleted before the throw.
      delete log;
      throw new VdError(1, D_ALWAYS | D_NOHEADER, "Cannot open log file '%s'", path.c_str());
    }
    out = log;
  }
  Printer* p = vd::defaultOrNew();
  p->setMask(mask);
  p->setOutput(out);
  // Reported only after setOutput, so the line goes to the newly configured output and not to the
  // previous one.
  vd::reportUnknown(unknown, string::format("%s_DEBUG", name).c_str());
  if (bad_max) {
    dprintfx(D_ALWAYS, "MAX_%s_LOG is not a positive number; the log is limited to %d bytes.\n", name,
             vd::kDefaultMaxLog);
  }
}

__attribute__((weak)) int dprintf_init(int fd) {
  // F_GETFL fails on a descriptor that is not open and changes nothing on one that is.
  if (fd < 0 || fcntl(fd, F_GETFL) < 0) {
    fprintf(stderr, "dprintf_init: failed to fdopen(%d)\n", fd);
    return -1;
  }
  vd::defaultOrNew()->setOutput(new vd::DaemonLogPrinter(fd));
  return 0;
}
