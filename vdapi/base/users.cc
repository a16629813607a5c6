/*
 * Looks up users and groups through the C library's reentrant calls, with a caller-owned buffer
 * that grows until the entry fits. The public functions bind their key and entry in a lambda and
 * pass it to one shared loop, which handles sizes, retries and errno. Those calls return their
 * error number as a value, so the loop copies it to errno for the caller.
 */
#include "vdapi/base/users.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

constexpr size_t kMaxBuffer = 16u << 20;
constexpr size_t kFallbackStart = 1024;

size_t startSize(int sysconfName, size_t given) {
  long suggested = sysconf(sysconfName);
  // sysconf gives -1 when the system names no size; 1024 is the start then.
  size_t want = suggested > 0 ? static_cast<size_t>(suggested) : kFallbackStart;
  return given > want ? given : want;
}

// Grows *buffer to `want` bytes; false (the old block kept) when memory is
// exhausted.
bool grow(char** buffer, size_t want) {
  // The result goes to a local first: if realloc fails, *buffer still points to the old block,
  // which the caller must free.
  char* block = static_cast<char*>(realloc(*buffer, want));
  if (!block) return false;
  *buffer = block;
  return true;
}

// One lookup loop for the four databases. `call(buf, len, &result)` is the
// *_r function with the key and entry bound; it returns 0 or an error number.
template <class Entry, class Call>
int lookup(int sysconfName, Entry* entry, char** buffer, size_t size, Call call) {
  if (!entry || !buffer) {
    errno = EINVAL;
    return -1;
  }
  // A size given with a null block counts for nothing; otherwise a large one would skip the
  // allocation below.
  if (!*buffer) size = 0;
  size_t len = startSize(sysconfName, size);
  if (len > size && !grow(buffer, len)) {
    errno = ENOMEM;
    return -1;
  }
  for (;;) {
    Entry* result = nullptr;
    int rc = call(*buffer, len, &result);
    if (rc == 0) {
      // A return of 0 with a null result means no such entry, which callers recognize by errno 0.
      errno = 0;
      return result ? 0 : -1;
    }
    if (rc == EINTR) continue;
    if (rc != ERANGE) {
      errno = rc;
      return -1;
    }
    // len doubles only after grow succeeded, so it always matches the block. From 1024, fourteen
    // doublings reach the 16 MiB limit.
    if (len >= kMaxBuffer || !grow(buffer, len * 2)) {
      errno = ENOMEM;
      return -1;
    }
    len *= 2;
  }
}

}  // namespace

int getpwnam_vd(const char* name, struct passwd* entry, char** buffer, size_t size) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  // The loop passes the block and its length on each call, so a retry after growth uses the new
  // block.
  return lookup(_SC_GETPW_R_SIZE_MAX, entry, buffer, size, [&](char* b, size_t n, struct passwd** r) {
    return getpwnam_r(name, entry, b, n, r);
  });
}

int getpwuid_vd(uid_t uid, struct passwd* entry, char** buffer, size_t size) {
  return lookup(_SC_GETPW_R_SIZE_MAX, entry, buffer, size, [&](char* b, size_t n, struct passwd** r) {
    return getpwuid_r(uid, entry, b, n, r);
  });
}

int getgrnam_vd(const char* name, struct group* entry, char** buffer, size_t size) {
  if (!name) {
    errno = EINVAL;
    return -1;
  }
  return lookup(_SC_GETGR_R_SIZE_MAX, entry, buffer, size, [&](char* b, size_t n, struct group** r) {
    return getgrnam_r(name, entry, b, n, r);
  });
}

int getgrgid_vd(gid_t gid, struct group* entry, char** buffer, size_t size) {
  return lookup(_SC_GETGR_R_SIZE_MAX, entry, buffer, size, [&](char* b, size_t n, struct group** r) {
    return getgrgid_r(gid, entry, b, n, r);
  });
}
