// Files for the transfer tests, written and compared piece by piece so
// that no test holds a large file in memory.
#ifndef VDAPI_TESTS_TRANSFER_FILE_FIXTURES_H
#define VDAPI_TESTS_TRANSFER_FILE_FIXTURES_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vd_test {

// Appends `bytes` pseudo-random bytes (a sequence fixed by `seed`) to the
// file at `path`, creating it.
inline void appendPattern(const std::string& path, long long bytes, uint64_t seed) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::vector<unsigned char> piece(1 << 20);
  uint64_t x = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  while (bytes > 0) {
    size_t n = bytes < static_cast<long long>(piece.size()) ? static_cast<size_t>(bytes) : piece.size();
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      piece[i] = static_cast<unsigned char>(x >> 24);
    }
    ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
    bytes -= static_cast<long long>(n);
  }
  ::close(fd);
}

// A digest of the first `limit` bytes of a file (all of it when -1) and
// how many bytes it read.
struct Digest {
  uint64_t hash = 1469598103934665603ULL;
  long long bytes = 0;
  bool operator==(const Digest& o) const { return hash == o.hash && bytes == o.bytes; }
};

inline Digest digestOf(const std::string& path, long long limit = -1) {
  Digest d;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return d;
  std::vector<unsigned char> piece(1 << 20);
  for (;;) {
    size_t want = piece.size();
    if (limit >= 0 && limit - d.bytes < static_cast<long long>(want)) want = static_cast<size_t>(limit - d.bytes);
    if (want == 0) break;
    ssize_t n = ::read(fd, piece.data(), want);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) d.hash = (d.hash ^ piece[i]) * 1099511628211ULL;
    d.bytes += n;
  }
  ::close(fd);
  return d;
}

// The process's peak resident size so far, in kilobytes.
inline long peakResidentKb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace vd_test

#endif
