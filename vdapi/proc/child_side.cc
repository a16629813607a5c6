/*
 * Formats text, writes it and sets up descriptors using stack buffers and direct system calls.
 * Both formatting calls share one formatter that fills a bounded buffer; the printing call then
 * hands the result to the write loop. Failures come back as return values, and the error number is
 * saved before a descriptor is closed, since close may change errno.
 */
#include "vdapi/proc/child_side.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Appends into a bounded buffer; the text is cut when it is full.
struct Out {
  char* buf;
  size_t size;
  size_t len;
  void put(char c) {
    // One byte stays free for the terminator: a size of 4 takes three characters and drops the
    // rest.
    if (len + 1 < size) buf[len++] = c;
  }
  void put(const char* s) {
    for (; *s; ++s) put(*s);
  }
  void number(unsigned long long v, unsigned base, bool negative) {
    // Octal is the longest case: 64 bits take 22 digits. They are produced lowest first and put
    // out in reverse.
    char digits[24];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    if (negative) put('-');
    while (n > 0) put(digits[--n]);
  }
};

void signedNumber(Out& out, long long v) {
  if (v < 0) {
    // Negating as unsigned avoids overflow: the smallest long long gives 9223372036854775808,
    // which does not fit a long long.
    out.number(0ULL - static_cast<unsigned long long>(v), 10, true);
  } else {
    out.number(static_cast<unsigned long long>(v), 10, false);
  }
}

int vformat(char* buf, size_t size, const char* fmt, va_list ap) {
  if (buf == nullptr || size == 0) return 0;
  Out out{buf, size, 0};
  for (const char* p = fmt; *p; ++p) {
    if (*p != '%') {
      out.put(*p);
      continue;
    }
    const char* start = p;
    int longs = 0;
    while (p[1] == 'l' && longs < 2) {
      ++p;
      ++longs;
    }
    char conv = p[1];
    if (conv == '\0') {
      out.put(start);
      break;
    }
    ++p;
    switch (conv) {
      case 's': {
        const char* s = va_arg(ap, const char*);
        out.put(s ? s : "(null)");
        break;
      }
      case 'd':
      case 'i':
        // The count of l picks the type, which must match what the caller passed, as va_arg cannot
        // check it.
        signedNumber(out, longs == 0 ? va_arg(ap, int) : longs == 1 ? va_arg(ap, long) : va_arg(ap, long long));
        break;
      case 'u':
      case 'x':
      case 'o': {
        unsigned long long v = longs == 0   ? va_arg(ap, unsigned)
                               : longs == 1 ? va_arg(ap, unsigned long)
                                            : va_arg(ap, unsigned long long);
        out.number(v, conv == 'u' ? 10 : conv == 'x' ? 16 : 8, false);
        break;
      }
      case 'c':
        out.put(static_cast<char>(va_arg(ap, int)));
        break;
      case '%':
        out.put('%');
        break;
      default:
        // %5d comes out as written: this copies %5, the loop then copies d, and no argument is
        // taken, so the next conversion would get it.
        for (const char* q = start; q <= p; ++q) out.put(*q);
        break;
    }
  }
  buf[out.len] = '\0';
  return static_cast<int>(out.len);
}

}  // namespace

namespace vd {

int childFormat(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vformat(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

int childWrite(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // write may take only part: after 3 of 10 bytes the loop goes on with the other 7.
    p += put;
    n -= static_cast<size_t>(put);
  }
  return 0;
}

int childWrite(int fd, const char* text) { return text ? childWrite(fd, text, strlen(text)) : 0; }

int childPrintf(int fd, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vformat(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return childWrite(fd, buf, static_cast<size_t>(n));
}

int childOpenStd(int target, const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // open returns target itself when that was the lowest free descriptor; closing it then would
  // lose the file.
  if (fd != target) {
    int rc;
    do {
      rc = dup2(fd, target);
    } while (rc < 0 && errno == EINTR);
    int err = errno;
    ::close(fd);
    if (rc < 0) return err;
  }
  return 0;
}

int childConnectUnix(const char* path) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  size_t n = path ? strlen(path) : 0;
  // The path must leave room for its terminator, which the memset has already supplied.
  if (n == 0 || n >= sizeof addr.sun_path) {
    errno = n == 0 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path, n);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // No EINTR retry: a retried connect fails, and in the child no handler
  // is left to interrupt it (every signal has its default action).
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace vd
