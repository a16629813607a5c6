// VdError: the library's error object, returned or thrown (as a pointer,
// which the catcher deletes) and printed with explain. It holds one
// formatted message with a severity, and optionally the error that caused
// it, so a chain reads from the outermost failure down to its cause.
#ifndef VDAPI_LOG_VD_ERROR_H
#define VDAPI_LOG_VD_ERROR_H

#include "vdapi/base/vd_string.h"

class VdError {
 public:
  // Flag bit of a soft error: the operation failed but both sides of the
  // connection stay usable.
  static constexpr unsigned long long kSoft = 0x40;

  // `severity`: 0 information, 1 error. `flags`: the message categories the
  // text is formatted with (as dprintfToBuf: a header unless D_NOHEADER),
  // plus kSoft for a soft error.
  VdError(int severity, unsigned long long flags, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
  // The same with a catalogued text (set, number, default format).
  VdError(int severity, unsigned long long flags, int set, int number, const char* fmt, ...)
      __attribute__((format(printf, 6, 7)));
  VdError(const VdError&) = delete;
  VdError& operator=(const VdError&) = delete;
  ~VdError();  // deletes the cause

  int severity() const { return severity_; }
  unsigned long long flags() const { return flags_; }
  bool isSoft() const { return (flags_ & kSoft) != 0; }
  const char* text() const { return text_.c_str(); }
  VdError* cause() const { return cause_; }
  // Makes `cause` (owned from now on) the error behind this one; a previous
  // cause is deleted.
  void setCause(VdError* cause);

  // Prints through the default printer, with D_ALWAYS and D_NOHEADER, the
  // message of every error in the chain (this one, then its causes) whose
  // severity is `severity`; with `all` 0 only this error's own. Returns the
  // number of messages printed.
  int explain(int severity, int all) const;
  // Appends every message of the chain, in order, to `out`.
  void explain(string& out) const;

 private:
  int severity_;
  unsigned long long flags_;
  string text_;
  VdError* cause_ = nullptr;
};

// Prints, when `print` is non-zero, every message of *err's chain (all
// severities, in order) and returns how many it holds. With err null or
// *err null it reports the error of the last request instead (0 when the
// last request left none). The error stays the caller's.
int vd_error(VdError** err, int print);

namespace vd {

// Keeps `err` (owned from now on; may be null) as the error of the last
// request, deleting the one kept before. The request calls set it. Any
// thread.
void setLastReport(VdError* err);

}  // namespace vd

#endif
