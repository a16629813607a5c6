/*
 * Writes typed values as checksummed records at the end of a file and reads them back by kind. The
 * save overloads turn a value into bytes and pass them to append, which needs a successful open()
 * first. The restore overloads go through readAll, which opens the path again with a descriptor of
 * its own, so they work without open().
 */
#include "vdapi/proc/status_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace {

// The longest value a record may claim; a longer length is a corrupt file.
constexpr uint32_t kMaxValue = 1 << 20;

// The 32-bit product wraps round, and the hash relies on that. A change to either constant would
// make existing files fail their checksums.
uint32_t fnv(const unsigned char* p, size_t n, uint32_t h = 2166136261u) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

void putWord(std::string& out, uint32_t v) {
  uint32_t n = htonl(v);
  out.append(reinterpret_cast<const char*>(&n), 4);
}

// Copied with memcpy because a value of odd length leaves the next record unaligned. The caller
// makes sure that 4 bytes follow `at`.
uint32_t getWord(const std::string& in, size_t at) {
  uint32_t n;
  memcpy(&n, in.data() + at, 4);
  return ntohl(n);
}

}  // namespace

StatusFile::StatusFile(const string& path) : path_(path) {}

StatusFile::~StatusFile() {
  if (fd_ >= 0) ::close(fd_);
}

int StatusFile::open() {
  if (fd_ >= 0) return 0;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // Logging may change errno, so it is kept aside and put back for the caller.
    int e = errno;
    dprintfx(D_ALWAYS, "Cannot open status file %s. errno=%d [%s]\n", path_.c_str(), e, strerror(e));
    errno = e;
    return -1;
  }
  return 0;
}

int StatusFile::append(int kind, const void* bytes, unsigned length) {
  if (fd_ < 0) {
    dprintfx(D_ALWAYS, "Status file %s is not open; record %d not saved.\n", path_.c_str(), kind);
    return -1;
  }
  std::string rec;
  putWord(rec, static_cast<uint32_t>(kind));
  putWord(rec, length);
  rec.append(static_cast<const char*>(bytes), length);
  // The sum is taken while `rec` holds just the first three fields: for a 4-byte value it hashes
  // 12 bytes, and the finished record is 16 long.
  putWord(rec, fnv(reinterpret_cast<const unsigned char*>(rec.data()), rec.size()));
  ssize_t w;
  do {
    w = ::write(fd_, rec.data(), rec.size());
  } while (w < 0 && errno == EINTR);
  // A short write counts as a failure too, since readAll accepts only whole records.
  if (w != static_cast<ssize_t>(rec.size())) {
    dprintfx(D_ALWAYS, "Cannot save record %d in status file %s. errno=%d [%s]\n", kind, path_.c_str(), errno,
             strerror(errno));
    return -1;
  }
  return 0;
}

int StatusFile::save(int kind, int value) {
  uint32_t n = htonl(static_cast<uint32_t>(value));
  return append(kind, &n, 4);
}

int StatusFile::save(int kind, const string& value) { return append(kind, value.c_str(), value.length()); }

int StatusFile::save(int kind, const _adapter_window& value) {
  uint32_t n[2] = {htonl(static_cast<uint32_t>(value.window)), htonl(static_cast<uint32_t>(value.key))};
  return append(kind, n, sizeof n);
}

int StatusFile::readAll(std::vector<Record>& out) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return kOpenFailed;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  size_t at = 0;
  while (at < data.size()) {
    // 12 bytes is the frame of an empty value: kind, length and checksum. The test also keeps the
    // subtraction of 8 below from wrapping round.
    if (data.size() - at < 12) break;
    uint32_t kind = getWord(data, at);
    uint32_t length = getWord(data, at + 4);
    // The length comes from the file, so it is checked before it serves as an offset. With 20
    // bytes left, a length of 8 fits exactly (12 remain, 12 needed), while 9 ends the reading.
    if (length > kMaxValue || data.size() - at - 8 < static_cast<size_t>(length) + 4) break;
    uint32_t sum = getWord(data, at + 8 + length);
    if (sum != fnv(reinterpret_cast<const unsigned char*>(data.data() + at), 8 + length)) break;
    out.push_back(Record{static_cast<int>(kind), data.substr(at + 8, length)});
    at += 12 + length;
  }
  if (at < data.size()) {
    dprintfx(D_ALWAYS, "Status file %s: %zu bytes after its last whole record ignored.\n", path_.c_str(),
             data.size() - at);
  }
  return kRestored;
}

int StatusFile::restore(int kind, int& value) {
  std::vector<Record> all;
  if (readAll(all) != kRestored) return kOpenFailed;
  int rc = kNoRecord;
  for (const Record& r : all) {
    // A record of this kind with another size is passed over, so an earlier good one still holds.
    // Without a match `value` keeps what the caller had in it.
    if (r.kind != kind || r.value.size() != 4) continue;
    value = static_cast<int>(getWord(r.value, 0));
    rc = kRestored;
  }
  return rc;
}

int StatusFile::restore(int kind, string& value) {
  std::vector<Record> all;
  if (readAll(all) != kRestored) return kOpenFailed;
  int rc = kNoRecord;
  for (const Record& r : all) {
    if (r.kind != kind) continue;
    // The text is taken up to its first NUL byte.
    value = string(r.value.c_str());
    rc = kRestored;
  }
  return rc;
}

int StatusFile::restore(int kind, SimpleVector<string>& values) {
  std::vector<Record> all;
  if (readAll(all) != kRestored) return kOpenFailed;
  int rc = kNoRecord;
  for (const Record& r : all) {
    if (r.kind != kind) continue;
    // The list is not cleared first: records are added to what the caller's list already holds.
    values.insert(string(r.value.c_str()));
    rc = kRestored;
  }
  return rc;
}

int StatusFile::restore(int kind, SimpleVector<_adapter_window>& values) {
  std::vector<Record> all;
  if (readAll(all) != kRestored) return kOpenFailed;
  int rc = kNoRecord;
  for (const Record& r : all) {
    // 8 bytes are two words, window and then key, in the order save wrote them.
    if (r.kind != kind || r.value.size() != 8) continue;
    _adapter_window w;
    w.window = static_cast<int>(getWord(r.value, 0));
    w.key = static_cast<int>(getWord(r.value, 4));
    values.insert(w);
    rc = kRestored;
  }
  return rc;
}
