#include "vdapi/net/file_desc.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vdapi/log/dprintf.h"
#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/control_slice.h"

namespace {

// A pipe or socket (found out once per descriptor), where poll's readiness
// means the next read or write does not wait; a file's may still wait for
// the disk, so it is read and written with the thread control given up.
bool streamLike(int fd, bool& known, bool& stream, bool& socket) {
  if (!known) {
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    socket = ok && S_ISSOCK(st.st_mode);
    stream = socket || (ok && S_ISFIFO(st.st_mode));
    known = true;
  }
  return stream;
}


std::atomic<int> g_default_timeout{FileDesc::kDefaultTimeout};

int secondsToMs(int seconds, int microseconds) {
  if (seconds < 0) seconds = 0;
  if (microseconds < 0) microseconds = 0;
  long long ms = static_cast<long long>(seconds) * 1000 + (microseconds + 999) / 1000;
  if (ms == 0) return -1;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The readiness registrations: one entry per descriptor, in the order they
// were made. Callbacks run without the lock, so they may register again.
// Each registration has its own serial, so readiness seen for one never
// fires a later registration that reuses the descriptor number.
struct Registration {
  FileDesc* owner;
  int fd;
  void (*callback)(void*);
  void* arg;
  unsigned long long serial;
};

std::mutex g_reg_lock;
unsigned long long g_next_serial = 1;  // under g_reg_lock
std::vector<Registration>& registrations() {
  static std::vector<Registration>* list = new std::vector<Registration>;  // lives to the end
  return *list;
}

void unregister(FileDesc* owner) {
  std::lock_guard<std::mutex> guard(g_reg_lock);
  std::vector<Registration>& list = registrations();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].owner == owner) {
      list.erase(list.begin() + static_cast<long>(i));
      return;
    }
  }
}

}  // namespace

FileDesc::FileDesc(int fd) : fd_(fd), timeout_ms_(secondsToMs(g_default_timeout.load(), 0)) {}

FileDesc::~FileDesc() {
  int fd = fd_;
  if (close() != 0) {
    int err = errno;
    dprintfx(D_ALWAYS, "FileDesc: close of written descriptor %d failed. errno = %d\n", fd, err);
  }
}

FileDesc* FileDesc::open(const char* path, int flags, unsigned int mode) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  return new FileDesc(fd);
}

int FileDesc::pipe(FileDesc* ends[2]) {
  ends[0] = ends[1] = nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ends[0] = new FileDesc(fds[0]);
  ends[1] = new FileDesc(fds[1]);
  return 0;
}

int FileDesc::waitReady(short events) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_ < 0 ? 0 : timeout_ms_);
  if (!vd::controlSliceOver()) {
    // Ready already (the usual case on a busy connection): no wait, so the
    // thread control stays for its slice. Handing it over costs another
    // thread's wake-up, and this thread would queue for it again at once.
    struct pollfd p = {fd_, events, 0};
    if (::poll(&p, 1, 0) > 0) return 1;
  }
  for (;;) {
    int wait_ms = -1;
    if (timeout_ms_ >= 0) {
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait_ms = left < 0 ? 0 : static_cast<int>(left);
    }
    struct pollfd p = {fd_, events, 0};
    int rc, err;
    {
      vd::BlockingRegion region;
      rc = ::poll(&p, 1, wait_ms);
      err = errno;
    }
    if (rc > 0) return 1;  // ready, or an error/hang-up the next call reports
    if (rc == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (err != EINTR) {
      errno = err;
      return -1;
    }
  }
}

ssize_t FileDesc::read(void* buf, size_t n) {
  for (;;) {
    if (waitReady(POLLIN) < 0) return -1;
    ssize_t got;
    if (streamLike(fd_, kind_known_, chunked_, socket_)) {
      // Readable by poll: the read does not wait.
      got = ::read(fd_, buf, n);
    } else {
      // A file is always "ready"; its read may still wait for the disk.
      vd::BlockingRegion region;
      got = ::read(fd_, buf, n);
    }
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    // A non-blocking descriptor may be drained by another reader between
    // poll and read: wait again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return -1;
  }
}

ssize_t FileDesc::write(const void* buf, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // On a pipe or socket a blocking write of more than PIPE_BUF can wait
  // past any time-out for a reader that stopped; pieces of PIPE_BUF fit
  // into the room that poll reported, so they are written without giving
  // the thread control up. A socket takes the whole rest without waiting
  // (MSG_DONTWAIT writes what fits), so a large record goes in one call
  // instead of one every 4 KB. A file's write may wait for the disk.
  const bool stream = streamLike(fd_, kind_known_, chunked_, socket_);
  const char* p = static_cast<const char*>(buf);
  size_t left = n;
  while (left > 0) {
    if (waitReady(POLLOUT) < 0) return -1;
    size_t piece = stream && !socket_ && left > PIPE_BUF ? PIPE_BUF : left;
    ssize_t put;
    if (socket_) {
      put = ::send(fd_, p, piece, MSG_DONTWAIT);
    } else if (stream) {
      put = ::write(fd_, p, piece);
    } else {
      vd::BlockingRegion region;
      put = ::write(fd_, p, piece);
    }
    if (put < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    written_ = true;
    p += put;
    left -= static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(n);
}

int FileDesc::sync() {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  // A sync can take long: other threads run meanwhile.
  vd::BlockingRegion region;
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int FileDesc::syncDirectoryOf(const char* path) {
  std::string p = path ? path : "";
  std::string::size_type slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::unique_ptr<FileDesc> d(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!d) return -1;
  return d->sync();
}

int FileDesc::close() {
  if (fd_ < 0) return 0;
  unregister(this);
  int fd = fd_;
  fd_ = -1;
  int rc = ::close(fd);
  if (rc != 0 && written_ && errno != EINTR) return -1;
  return 0;
}

int FileDesc::release() {
  unregister(this);
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileDesc::setTimeout(int seconds, int microseconds) { timeout_ms_ = secondsToMs(seconds, microseconds); }

void FileDesc::setDefaultTimeout(int seconds) { g_default_timeout.store(seconds < 0 ? 0 : seconds); }

int FileDesc::defaultTimeout() { return g_default_timeout.load(); }

int FileDesc::register_fd(void (*callback)(void*), void* arg) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  std::lock_guard<std::mutex> guard(g_reg_lock);
  std::vector<Registration>& list = registrations();
  for (Registration& r : list) {
    if (r.owner == this) {
      r = Registration{this, fd_, callback, arg, g_next_serial++};
      return 0;
    }
  }
  list.push_back(Registration{this, fd_, callback, arg, g_next_serial++});
  return 0;
}

int FileDesc::dispatchReady(int timeout_ms) {
  std::vector<struct pollfd> polled;
  std::vector<unsigned long long> serials;
  {
    std::lock_guard<std::mutex> guard(g_reg_lock);
    for (const Registration& r : registrations()) {
      polled.push_back(pollfd{r.fd, POLLIN, 0});
      serials.push_back(r.serial);
    }
  }
  if (polled.empty()) return 0;
  int rc, err;
  do {
    vd::BlockingRegion region;
    rc = ::poll(polled.data(), polled.size(), timeout_ms);
    err = errno;
  } while (rc < 0 && err == EINTR);
  if (rc <= 0) {
    errno = err;
    return rc;
  }

  // Each ready registration is taken off the list just before its callback
  // runs, so a callback that closes another ready descriptor cancels that
  // one's callback, and one that registers again is not run twice.
  int ran = 0;
  for (size_t k = 0; k < polled.size(); ++k) {
    if (polled[k].revents == 0) continue;
    Registration due{nullptr, -1, nullptr, nullptr, 0};
    {
      std::lock_guard<std::mutex> guard(g_reg_lock);
      std::vector<Registration>& list = registrations();
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].serial == serials[k]) {
          due = list[i];
          list.erase(list.begin() + static_cast<long>(i));
          break;
        }
      }
    }
    if (due.callback == nullptr) continue;
    due.callback(due.arg);
    ++ran;
  }
  return ran;
}

bool vd::pollReady(int fd, short events, int timeoutSeconds) {
  struct pollfd p = {fd, events, 0};
  int wait_ms = timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1;
  vd::BlockingRegion region;
  for (;;) {
    int rc = ::poll(&p, 1, wait_ms);
    if (rc > 0) return true;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool vd::peerHasLeft(int fd) {
  if (fd < 0) return false;
  struct pollfd p = {fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void vd::sendWithoutDelay(int fd) {
  int on = 1;
  // Fails harmlessly (EOPNOTSUPP) on a Unix-domain socket.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
