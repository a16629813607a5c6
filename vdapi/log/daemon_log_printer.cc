/*
 * Appends messages to a log descriptor and starts a new file when the byte count passes the limit.
 * open puts the file on a descriptor and takes over its present size; dprintfx then writes each
 * message, adds to the count and rotates when needed. Both do this under one mutex and run the
 * rotation hook only after releasing it. An object built on a ready descriptor has no limit and so
 * never rotates.
 */
#include "vdapi/log/daemon_log_printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace vd {

// fd_ stays -1 until open succeeds, so the destructor has nothing to close before then.
DaemonLogPrinter::DaemonLogPrinter(const char* path, int max_log, int fd)
    : path_(path), max_log_(max_log > 0 ? max_log : 0), target_fd_(fd), owns_fd_(true) {}

DaemonLogPrinter::DaemonLogPrinter(int fd, bool owns) : max_log_(0), target_fd_(fd), fd_(fd), owns_fd_(owns) {}

DaemonLogPrinter::~DaemonLogPrinter() {
  if (owns_fd_ && fd_ >= 0) close(fd_);
}

int DaemonLogPrinter::openFile(int flags) {
  int fd;
  do {
    // 0640: the log names jobs, users and hosts.
    fd = ::open(path_.c_str(), flags | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  // dup3 fails with EINVAL when both numbers are equal, so a file that already landed on the
  // wanted number is returned as it is.
  if (fd < 0 || target_fd_ < 0 || fd == target_fd_) return fd;
  // Moving the file onto the asked-for number replaces what was there in
  // one step, so a writer never sees the number closed.
  if (dup3(fd, target_fd_, O_CLOEXEC) < 0) {
    // close may change errno, and the caller is to see why dup3 failed.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  close(fd);
  return target_fd_;
}

int DaemonLogPrinter::open(char* path) {
  bool rolled = false;
  int rc = openLocked(path, &rolled);
  if (rolled) rotated();
  return rc;
}

int DaemonLogPrinter::openLocked(char* path, bool* rolled) {
  std::lock_guard<std::mutex> guard(lock_);
  if (path) path_ = path;
  if (path_.empty()) {
    errno = EINVAL;
    return -1;
  }
  int fd = openFile(O_WRONLY | O_CREAT | O_APPEND | (truncate_ ? O_TRUNC : 0));
  if (fd < 0) return -1;
  // The previous descriptor is closed only once the new one is open, so a failed open leaves it in
  // use.
  if (owns_fd_ && fd_ >= 0 && fd_ != fd) close(fd_);
  fd_ = fd;
  // A number the caller chose stays the caller's: a log configured again
  // onto it replaces this one without the old object closing the new file.
  owns_fd_ = target_fd_ < 0;
  struct stat st;
  length_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
  // With a limit of 65536, an existing file of 70000 bytes is rotated here, before the first
  // message; one of exactly 65536 bytes is not.
  if (max_log_ > 0 && length_ > max_log_) {
    string note = string::format("MaxLog = %d, length = %d\n", max_log_,
                                 length_ > INT_MAX ? INT_MAX : static_cast<int>(length_));
    writeAll(note.c_str(), note.length());
    *rolled = rotate();
  }
  return 0;
}

int DaemonLogPrinter::writeAll(const char* text, int n) {
  int done = 0;
  while (done < n) {
    ssize_t w = ::write(fd_, text + done, static_cast<size_t>(n - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      // Bytes already written are reported even when a later write fails, so dprintfx still adds
      // them to length_.
      return done > 0 ? done : -1;
    }
    done += static_cast<int>(w);
  }
  return done;
}

namespace {
std::atomic<DaemonLogPrinter::RotationHook> rotation_hook{nullptr};
}  // namespace

void DaemonLogPrinter::setRotationHook(RotationHook hook) { rotation_hook.store(hook); }

// Takes the lock itself to read path_, so it must be called without it: std::mutex is not
// recursive.
void DaemonLogPrinter::rotated() {
  RotationHook hook = rotation_hook.load();
  if (!hook) return;
  string old;
  {
    std::lock_guard<std::mutex> guard(lock_);
    old = path_ + ".old";
  }
  hook(old.c_str());
}

bool DaemonLogPrinter::rotate() {
  string old = path_ + ".old";
  string note = string::format("Saving log file to \"%s\"\n", old.c_str());
  writeAll(note.c_str(), note.length());
  // Until the new file is open the old descriptor keeps taking messages, so
  // a failed reopen loses nothing: they land in "<log>.old".
  length_ = 0;
  // The count has restarted even if the rename fails, so the next attempt comes after more than
  // max_log_ further bytes, not at the next message.
  if (rename(path_.c_str(), old.c_str()) != 0) {
    string err = string::format("Can't link %s to %s. errno = %s\n", path_.c_str(), old.c_str(), strerror(errno));
    writeAll(err.c_str(), err.length());
    return false;
  }
  int fd = openFile(O_WRONLY | O_CREAT | O_APPEND);
  if (fd < 0) {
    if (errno == EMFILE) {
      fprintf(stderr, "Out of file descriptors for logging. errno = %d\n", errno);
    } else {
      fprintf(stderr, "Can't re-open \"%s\". errno = %d\n", path_.c_str(), errno);
    }
    return true;
  }
  // With a fixed descriptor number openFile returns fd_ itself, and closing that would close the
  // new log.
  if (fd != fd_ && owns_fd_ && fd_ >= 0) close(fd_);
  fd_ = fd;
  return true;
}

int DaemonLogPrinter::dprintfx(string* message) {
  int n;
  bool rolled = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (disabled_) {
      n = 0;
    } else if (fd_ < 0) {
      n = -1;
    } else {
      n = writeAll(message->c_str(), message->length());
      if (n > 0) length_ += n;
      if (max_log_ > 0 && length_ > max_log_ && !path_.empty()) rolled = rotate();
    }
  }
  // The message is freed on every path, also when printing is disabled or no log is open.
  delete message;
  if (rolled) rotated();
  return n;
}

int DaemonLogPrinter::dcopy(char* path) {
  (void)path;
  return -1;
}

void DaemonLogPrinter::disablePrint() {
  std::lock_guard<std::mutex> guard(lock_);
  disabled_ = true;
}

long long DaemonLogPrinter::length() {
  std::lock_guard<std::mutex> guard(lock_);
  return length_;
}

int DaemonLogPrinter::fd() {
  std::lock_guard<std::mutex> guard(lock_);
  return fd_;
}

}  // namespace vd
