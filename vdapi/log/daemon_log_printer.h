// The daemon log: an output object on a descriptor with a size limit.
// Each message is written with one write(2) under the object's lock, so the
// lines of many threads never interleave, however long they are. A log
// that grows past its limit is renamed "<log>.old" and begun again.
#ifndef VDAPI_LOG_DAEMON_LOG_PRINTER_H
#define VDAPI_LOG_DAEMON_LOG_PRINTER_H

#include <mutex>

#include "vdapi/base/vd_string.h"
#include "vdapi/log/printer_obj.h"

namespace vd {

// The framework's defaults for a log without its keys.
constexpr int kDefaultMaxLog = 65536;
constexpr int kDefaultTruncOnOpen = 0;

class DaemonLogPrinter : public PrinterObj {
 public:
  // A log on the file `path`, not open yet (see open). `max_log` is the
  // size limit in bytes, 0 for none. With `fd` >= 0 the log is kept on that
  // descriptor number (the file is moved onto it; the number stays the
  // caller's and is not closed by the object), else on its own descriptor.
  DaemonLogPrinter(const char* path, int max_log, int fd);
  // A log on an open descriptor (a copy of standard error, say): no path,
  // no limit, no rotation. The object closes the descriptor only when
  // `owns` is set.
  explicit DaemonLogPrinter(int fd, bool owns = false);
  ~DaemonLogPrinter() override;  // closes a descriptor it owns

  // Opens the file for appending (truncated first when `truncate` is set by
  // setTruncate), close-on-exec, mode 0640. When it is already longer than
  // its limit, writes "MaxLog = %d, length = %d\n" and rotates. `path` null
  // means the path given at construction. Returns 0, or -1 with errno set.
  int open(char* path) override;
  // Writes the message with one write(2) (continuing after a short write)
  // and deletes it; rotates when the log passes its limit. Returns the
  // bytes written, -1 on failure or without an open log, 0 after
  // disablePrint. Any thread.
  int dprintfx(string* message) override;
  int dcopy(char* path) override;  // -1: not supported
  const char* getName() override { return path_.c_str(); }
  void disablePrint() override;

  // Called after each rotation with the rotated file's path ("<log>.old"),
  // on the thread whose message made the log rotate, once the log's lock
  // is released. It must not write to a log (a printer's lock may be
  // held): a hook queues the work. Null (the default) for none. Any
  // thread.
  using RotationHook = void (*)(const char* rotatedPath);
  static void setRotationHook(RotationHook hook);

  void setTruncate(bool on) { truncate_ = on; }
  // The "%s_LOCK" setting, read and kept with the log.
  void setLockSetting(const char* value) { lock_setting_ = value; }
  const char* lockSetting() const { return lock_setting_.c_str(); }
  int maxLog() const { return max_log_; }
  // Bytes written since the log was (re)opened, what was there before
  // included.
  long long length();
  int fd();

 private:
  // Under lock_: writes all of text to the log.
  int writeAll(const char* text, int n);
  // Under lock_: "Saving log file to \"%s\"\n", rename to "<log>.old",
  // open a new file under the old name. True when the rename was made.
  bool rotate();
  // Outside lock_: the rotation hook with "<log>.old".
  void rotated();
  int openLocked(char* path, bool* rolled);
  // Under lock_: opens path_ with `flags`; moves it onto target_fd_.
  int openFile(int flags);

  std::mutex lock_;
  string path_;
  int max_log_;
  int target_fd_;     // the descriptor number asked for, or -1
  int fd_ = -1;       // under lock_
  bool owns_fd_;
  bool truncate_ = false;
  bool disabled_ = false;  // under lock_
  long long length_ = 0;   // under lock_
  string lock_setting_;
};

}  // namespace vd

#endif
