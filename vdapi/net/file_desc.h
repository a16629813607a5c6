// FileDesc: the one owner of an open descriptor. Every descriptor it opens
// is close-on-exec, so no child inherits it by accident; reads and writes
// retry EINTR and wait for readiness no longer than the descriptor's
// time-out; deleting the object closes the descriptor.
//
// One thread uses a FileDesc at a time (the owner); register_fd and
// dispatchReady may be called from any thread.
#ifndef VDAPI_NET_FILE_DESC_H
#define VDAPI_NET_FILE_DESC_H

#include <sys/types.h>

class FileDesc {
 public:
  // The time-out a new descriptor gets, in seconds (STREAM_TIMEOUT).
  static constexpr int kDefaultTimeout = 60;

  // Takes ownership of the open descriptor `fd` (-1 makes a closed object).
  // The descriptor's close-on-exec flag is left as the caller made it.
  explicit FileDesc(int fd);
  FileDesc(const FileDesc&) = delete;
  FileDesc& operator=(const FileDesc&) = delete;
  // Closes the descriptor (see close); a failed close of a written
  // descriptor is logged, since data may have been lost.
  virtual ~FileDesc();

  // open(2) with O_CLOEXEC added. Returns a new object (the caller deletes
  // it), or null with errno set.
  static FileDesc* open(const char* path, int flags, unsigned int mode = 0);

  // A pipe, both ends close-on-exec: ends[0] reads, ends[1] writes; the
  // caller owns both. 0 on success; -1 with errno set, and both null.
  static int pipe(FileDesc* ends[2]);

  // The descriptor, -1 once closed.
  int fd() const { return fd_; }

  // Reads at most `n` bytes. Waits for data no longer than the time-out.
  // Returns the count, 0 at end of file, -1 with errno set (ETIMEDOUT when
  // the time-out passed without data). The thread control is given up
  // while waiting.
  ssize_t read(void* buf, size_t n);

  // Writes all `n` bytes, each wait for room bounded by the time-out.
  // Returns `n`, or -1 with errno set (ETIMEDOUT, EPIPE, ...); after a
  // failure an unknown part may have been written.
  ssize_t write(const void* buf, size_t n);

  // fsync(2), with the thread control given up meanwhile. 0, or -1 with errno set.
  int sync();
  // Syncs the folder that holds `path`, which makes a rename into it
  // durable. 0, or -1 with errno set.
  static int syncDirectoryOf(const char* path);

  // Closes the descriptor; a second call does nothing and returns 0.
  // Returns -1 with errno set when close(2) failed after data was written
  // (the data may be lost); a failed close of a descriptor only read is
  // not an error. EINTR is not retried: the descriptor is gone either way.
  int close();

  // Gives the descriptor up without closing it; returns it (-1 when none).
  int release();

  // The time-out of reads and writes: `seconds` and `microseconds`; both 0
  // means no limit. Negative values are taken as 0.
  void setTimeout(int seconds, int microseconds = 0);
  // The time-out in milliseconds, -1 for no limit.
  int timeoutMs() const { return timeout_ms_; }

  // The time-out new descriptors get, in seconds (the framework sets it
  // from STREAM_TIMEOUT); 0 means no limit. Any thread; takes effect for
  // objects made afterwards.
  static void setDefaultTimeout(int seconds);
  static int defaultTimeout();

  // One-shot readiness callback: the next dispatchReady that finds the
  // descriptor readable (or at end of file, or in error) removes the
  // registration and then calls `callback(arg)`; to hear of the next
  // readiness the callback registers again. A second registration replaces
  // the first. Returns 0, or -1 (EBADF) for a closed descriptor. Deleting
  // or closing the object removes its registration.
  int register_fd(void (*callback)(void*), void* arg);

  // One pass of the readiness dispatcher: waits up to `timeout_ms` (-1 for
  // no limit) for a registered descriptor to become readable, then runs
  // the callbacks of all the ready ones on the calling thread, in
  // registration order. Returns the number of callbacks run (0 when the
  // time passed or nothing is registered), -1 with errno set when poll
  // failed. A single-threaded program's dispatcher calls it in its loop.
  static int dispatchReady(int timeout_ms);

 private:
  // Waits until the descriptor is ready for `events`; 1 ready, -1 with
  // errno set (ETIMEDOUT when the time-out passed).
  int waitReady(short events);

  int fd_;
  int timeout_ms_;
  bool written_ = false;
  bool chunked_ = false;  // pipe or socket: written without a wait
  bool socket_ = false;   // a socket: written whole; a pipe in pieces of PIPE_BUF
  bool kind_known_ = false;
};

namespace vd {

// Waits, with the thread's control released, until descriptor `fd` is ready
// for poll `events`, retrying EINTR; `timeoutSeconds` <= 0 waits without
// limit. true when ready; false with errno set (ETIMEDOUT when the time
// passed). The descriptor stays the caller's. Any thread.
bool pollReady(int fd, short events, int timeoutSeconds);

// True when the other end of connected stream socket `fd` has closed or
// shut down its writing side, or the connection broke; bytes still unread
// do not hide it. Never waits; false for -1. A daemon asks it before an
// answer that commits it, so that a client that gave up is not counted as
// told.
bool peerHasLeft(int fd);

// Sends small segments at once on a TCP socket (no Nagle delay): a record
// stream already gathers its bytes, and an exchange that ends a request
// with a short record would otherwise wait for the peer's delayed
// acknowledgement. Nothing on other sockets.
void sendWithoutDelay(int fd);

}  // namespace vd

#endif
