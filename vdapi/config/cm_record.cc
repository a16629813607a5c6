/*
 * Keeps a small file that names the central manager in charge, replaced by temporary file and
 * rename so that readers need no lock. The lookup at the end takes the first word of that file and
 * turns to the configured list when the file gives none. Callers read the reason of a failure from
 * errno, so the clean-up paths save it and put it back.
 */
#include "vdapi/config/cm_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdapi/base/vd_string.h"
#include "vdapi/config/configuration.h"

namespace {

const char kRecord[] = "Vandl_CM";
constexpr int kMaxRecord = 256;

// The length limit keeps an accepted name at 1 to 255 characters, so read_cm_rec can return it
// whole.
bool hostName(const char* name) {
  int n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return n > 0 && n < kMaxRecord;
}

// A write may take only part of the text, so the loop goes on from where the last one stopped.
int writeAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Fails with the error of the call that failed, removing the temporary file.
int fail(int fd, const string& temp) {
  // close and unlink may overwrite errno, which the caller is to see.
  int e = errno;
  if (fd >= 0) close(fd);
  unlink(temp.c_str());
  errno = e;
  return -1;
}

}  // namespace

int write_cm_rec(const char* dir, const char* name) {
  if (!dir || !name || !hostName(name)) {
    errno = EINVAL;
    return -1;
  }
  string temp = string::format("%s/.%s.XXXXXX", dir, kRecord);
  string path = string::format("%s/%s", dir, kRecord);
  char* buf = strdup(temp.c_str());
  if (!buf) return -1;
  int fd = mkostemp(buf, O_CLOEXEC);
  // mkostemp has replaced the X's in buf; the rename and fail need that real name.
  temp = buf;
  free(buf);
  if (fd < 0) return -1;
  if (fchmod(fd, 0644) != 0 || writeAll(fd, name, strlen(name)) != 0 || fsync(fd) != 0) return fail(fd, temp);
  // The descriptor is given up even when close fails, so fail gets -1 and does not close it again.
  if (close(fd) != 0) return fail(-1, temp);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail(-1, temp);
  // The rename is durable only once the directory is synced.
  int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = fsync(dfd);
  int e = errno;
  close(dfd);
  errno = e;
  return rc == 0 ? 0 : -1;
}

int remove_cm_rec(const char* dir) {
  if (!dir) {
    errno = EINVAL;
    return -1;
  }
  string path = string::format("%s/%s", dir, kRecord);
  // A record that is already absent counts as removed.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return 0;
}

char* read_cm_rec(const char* dir) {
  if (!dir) return nullptr;
  string path = string::format("%s/%s", dir, kRecord);
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  // The extra byte holds the terminator when a record fills all 256 bytes.
  char bytes[kMaxRecord + 1];
  size_t got = 0;
  while (got < kMaxRecord) {
    ssize_t n = read(fd, bytes + got, kMaxRecord - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return nullptr;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  bytes[got] = '\0';
  return strdup(bytes);
}

namespace {

// The first word of `text`: words end at a blank, tab, comma or line end.
string firstWord(const char* text) {
  // With these separators "cm1, cm2" gives "cm1", and a text of blanks alone gives "".
  auto separator = [](char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r'; };
  const char* s = text;
  while (*s && separator(*s)) ++s;
  const char* e = s;
  while (*e && !separator(*e)) ++e;
  return string(s, static_cast<int>(e - s));
}

}  // namespace

namespace vd {

string activeCentralManager() {
  string log = param("LOG");
  if (log.length() > 0) {
    if (char* record = read_cm_rec(log.c_str())) {
      string name = firstWord(record);
      free(record);
      // A record that is empty or holds only separators is passed over for the list.
      if (name.length() > 0) return name;
    }
  }
  return firstWord(param("CENTRAL_MANAGER_LIST").c_str());
}

}  // namespace vd
