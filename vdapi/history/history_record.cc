/*
 * Walks length-prefixed fragments and sorts what it finds into whole, ended, torn, bad or
 * unreadable. readRecord() holds these rules once, as a template over a source with readFull() and
 * end(): DirectReader goes to the descriptor for each piece, while RecordWindow serves small
 * pieces from a buffer. The position of a walk is kept by the caller, who passes the offset got
 * through next back in for the following record, as scanHistoryRecords() does from 0 to the tail.
 */
#include "vdapi/history/history_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vdapi/model/types.h"
#include "vdapi/net/wire_limits.h"

namespace vd {

namespace {

// A header of 0x80000010 is a last fragment of 16 bytes; 0x00000010 has 16 bytes and another
// fragment after it.
constexpr unsigned kLastFragment = 0x80000000u;

// Reads exactly `n` bytes at `offset` unless the file ends first. Returns
// the count read (short only at the end of the file), -1 with errno set.
ssize_t preadFull(int fd, void* buf, size_t n, off_t offset) {
  // pread may return less than was asked, so the loop goes on until n bytes are in or a 0 marks
  // the end of the file.
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// The bytes are widened to unsigned before the shift, as a first byte of 0x80 or more would not
// fit a signed int.
unsigned bigEndian(const unsigned char* p) {
  return (static_cast<unsigned>(p[0]) << 24) | (static_cast<unsigned>(p[1]) << 16) |
         (static_cast<unsigned>(p[2]) << 8) | static_cast<unsigned>(p[3]);
}

// Reads straight from the descriptor.
struct DirectReader {
  int fd;
  ssize_t readFull(void* buf, size_t n, off_t offset) { return preadFull(fd, buf, n, offset); }
  off_t end() { return ::lseek(fd, 0, SEEK_END); }
};

template <class Reader>
RecordRead readRecord(Reader& in, off_t offset, std::vector<char>* data, off_t* next, string* why) {
  if (data) data->clear();
  off_t at = offset;
  long long total = 0;
  bool first_checked = false;
  for (;;) {
    unsigned char header[4];
    ssize_t got = in.readFull(header, sizeof header, at);
    if (got < 0) {
      if (why) *why = string("read failed: ") + strerror(errno);
      return RecordRead::kIoError;
    }
    // No bytes at the record's own start is a clean end. No bytes after an earlier fragment, or 1
    // to 3 bytes of a header, is a torn record.
    if (got == 0 && at == offset) {
      *next = at;
      return RecordRead::kEnd;
    }
    if (got < 4) {
      *next = at + got;
      return RecordRead::kTorn;
    }
    unsigned word = bigEndian(header);
    long long length = word & ~kLastFragment;
    // The sum runs over the record's fragments and is checked before the resize below, so a wild
    // length is refused without being allocated.
    total += length;
    if (total > MAX_RECORD) {
      if (why) *why = string::format("a record at offset %lld claims more than %lld bytes", static_cast<long long>(offset),
                            MAX_RECORD);
      return RecordRead::kBad;
    }
    at += 4;
    // The first word of the record's data is the Job's type code.
    if (!first_checked && length > 0) {
      unsigned char code[4];
      ssize_t n = in.readFull(code, length < 4 ? static_cast<size_t>(length) : 4, at);
      if (n < 0) {
        if (why) *why = string("read failed: ") + strerror(errno);
        return RecordRead::kIoError;
      }
      // A complete fragment of 1 to 3 bytes cannot hold the type code and is refused. If the file
      // ends inside the code, no verdict is given here and the data step below finds the record
      // torn. An empty fragment leaves the test to the next one.
      if (n == 4 || (n == length && length < 4)) {
        unsigned type = n == 4 ? bigEndian(code) : 0xFFFFFFFFu;
        if (type != static_cast<unsigned>(kTypeJob)) {
          if (why) *why = string::format("the record at offset %lld is not a job (it starts with 0x%08x)",
                                static_cast<long long>(offset), type);
          return RecordRead::kBad;
        }
        first_checked = true;
      }
    }
    // Fragments are joined: after one of 100 bytes, a second of 50 lands at 100 and data holds
    // 150.
    size_t before = data ? data->size() : 0;
    if (data) {
      data->resize(before + static_cast<size_t>(length));
      ssize_t n = in.readFull(data->data() + before, static_cast<size_t>(length), at);
      if (n < 0) {
        if (why) *why = string("read failed: ") + strerror(errno);
        return RecordRead::kIoError;
      }
      if (n < length) {
        data->resize(before + static_cast<size_t>(n));
        *next = at + n;
        return RecordRead::kTorn;
      }
    } else {
      // Only the fragment's last byte tells whether it is all there.
      if (length > 0) {
        char last;
        ssize_t n = in.readFull(&last, 1, at + length - 1);
        if (n < 0) {
          if (why) *why = string("read failed: ") + strerror(errno);
          return RecordRead::kIoError;
        }
        if (n == 0) {
          off_t end = in.end();
          *next = end < at ? at : end;
          return RecordRead::kTorn;
        }
      }
    }
    at += length;
    if (word & kLastFragment) {
      // Reached when the record's fragments were all empty, such as a lone header of 0x80000000.
      if (!first_checked) {
        if (why) *why = string::format("the record at offset %lld is too short to be a job", static_cast<long long>(offset));
        return RecordRead::kBad;
      }
      *next = at;
      return RecordRead::kWhole;
    }
  }
}

}  // namespace

RecordRead readHistoryRecord(int fd, off_t offset, std::vector<char>* data, off_t* next, string* why) {
  DirectReader in{fd};
  return readRecord(in, offset, data, next, why);
}

RecordWindow::RecordWindow(int fd, size_t window) : fd_(fd), window_(window) {}

ssize_t RecordWindow::readFull(void* buf, size_t n, off_t offset) {
  // A piece larger than the window is read directly.
  if (n > window_) return preadFull(fd_, buf, n, offset);
  if (offset < base_ || offset + static_cast<off_t>(n) > base_ + static_cast<off_t>(held_.size())) {
    // With 100 bytes held from offset 0 and the end reached, 4 bytes asked at 98 give 2 without a
    // new read.
    if (at_end_ && offset >= base_ && offset <= base_ + static_cast<off_t>(held_.size())) {
      // The file ended inside the window: nothing more is there.
    } else {
      held_.resize(window_);
      ssize_t got = preadFull(fd_, held_.data(), window_, offset);
      if (got < 0) {
        // The failed read may have overwritten part of the buffer, so none of it is kept.
        held_.clear();
        return -1;
      }
      held_.resize(static_cast<size_t>(got));
      // The window restarts at the asked offset and n is no larger than the window, so a short
      // answer after a refill means the end of the file.
      base_ = offset;
      at_end_ = static_cast<size_t>(got) < window_;
    }
  }
  off_t from = offset - base_;
  size_t have = static_cast<size_t>(std::max<off_t>(0, static_cast<off_t>(held_.size()) - from));
  size_t take = std::min(n, have);
  if (take > 0) memcpy(buf, held_.data() + from, take);
  return static_cast<ssize_t>(take);
}

off_t RecordWindow::end() { return ::lseek(fd_, 0, SEEK_END); }

RecordRead RecordWindow::read(off_t offset, std::vector<char>* data, off_t* next, string* why) {
  return readRecord(*this, offset, data, next, why);
}

RecordScan scanHistoryRecords(int fd, off_t limit) {
  RecordScan scan;
  off_t at = 0;
  for (;;) {
    off_t next = at;
    RecordRead r = readHistoryRecord(fd, at, nullptr, &next, &scan.why);
    // With records ending at 100, 200 and 300 and a limit of 250, the result is 2 records,
    // whole_end 200, tail kWhole and file_end 300.
    if (r == RecordRead::kWhole && limit >= 0 && next > limit) {
      scan.tail = r;
      scan.file_end = next;
      return scan;
    }
    if (r == RecordRead::kWhole) {
      ++scan.records;
      at = next;
      scan.whole_end = at;
      continue;
    }
    scan.tail = r;
    // For a bad record or a read error, file_end is the start of that record, since no later
    // offset was established.
    scan.file_end = r == RecordRead::kEnd || r == RecordRead::kTorn ? next : at;
    return scan;
  }
}

}  // namespace vd
