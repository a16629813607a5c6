/*
 * Formats errors from printf-style arguments, links them through owned causes and walks the chains
 * to print or collect their texts. One more error is shared by the whole process: setLastReport()
 * swaps it and vd_error() falls back to it when its caller has none.
 */
#include "vdapi/log/vd_error.h"

#include <cstdarg>
#include <mutex>

#include "vdapi/log/dprintf.h"

namespace {

std::mutex last_lock;
VdError* last_report = nullptr;  // under last_lock

}  // namespace

VdError::VdError(int severity, unsigned long long flags, const char* fmt, ...)
    : severity_(severity), flags_(flags) {
  va_list ap;
  va_start(ap, fmt);
  vd::vformatMessage(text_, flags, -1, 0, fmt, ap);
  va_end(ap);
}

VdError::VdError(int severity, unsigned long long flags, int set, int number, const char* fmt, ...)
    : severity_(severity), flags_(flags) {
  va_list ap;
  va_start(ap, fmt);
  vd::vformatMessage(text_, flags, set, number, fmt, ap);
  va_end(ap);
}

VdError::~VdError() { delete cause_; }

void VdError::setCause(VdError* cause) {
  // Setting the same cause again must not delete it, or cause_ would dangle.
  if (cause == cause_) return;
  delete cause_;
  cause_ = cause;
}

int VdError::explain(int severity, int all) const {
  int printed = 0;
  for (const VdError* e = this; e; e = all ? e->cause_ : nullptr) {
    if (e->severity_ != severity) continue;
    dprintfx(D_ALWAYS | D_NOHEADER, "%s", e->text());
    ++printed;
  }
  return printed;
}

void VdError::explain(string& out) const {
  for (const VdError* e = this; e; e = e->cause_) out += e->text_;
}

int vd_error(VdError** err, int print) {
  // Locked only for the shared report, and then until return, so that setLastReport() cannot
  // delete the chain during the walk.
  std::unique_lock<std::mutex> guard(last_lock, std::defer_lock);
  const VdError* e = err ? *err : nullptr;
  if (!e) {
    guard.lock();
    e = last_report;
  }
  int count = 0;
  for (; e; e = e->cause()) {
    if (print) dprintfx(D_ALWAYS | D_NOHEADER, "%s", e->text());
    ++count;
  }
  return count;
}

namespace vd {

void setLastReport(VdError* err) {
  VdError* old;
  {
    std::lock_guard<std::mutex> guard(last_lock);
    old = last_report;
    last_report = err;
  }
  // Passing the pointer already kept leaves it alive.
  if (old != err) delete old;
}

}  // namespace vd
