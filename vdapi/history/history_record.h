// The framing of the job history file: a plain sequence of XDR records in
// record marking (a 4-byte big-endian header per fragment, top bit on the
// last fragment of a record, low 31 bits the fragment's length), each the
// element of one Job. These helpers walk that framing on an open
// descriptor with pread, so the writer can check the tail of a file before
// it appends and the reader can tell a record cut short by a crash from a
// file that is not a history file at all (docs/history.md).
#ifndef VDAPI_HISTORY_HISTORY_RECORD_H
#define VDAPI_HISTORY_HISTORY_RECORD_H

#include <sys/types.h>

#include <vector>

#include "vdapi/base/vd_string.h"

namespace vd {

// What one step of the walk found.
enum class RecordRead {
  kWhole,  // a whole record; `next` is where the following one starts
  kEnd,    // the end of the file, exactly at a record boundary
  kTorn,   // the file ends inside a record that began well (a cut append)
  kBad,    // framing or content that no writer of this file makes
  kIoError,  // pread failed; errno set
};

// Reads the record that starts at `offset` of `fd`. With `data` given, the
// record's bytes (the fragments' data, headers removed) replace its
// contents. A record is whole only when its last fragment is complete; it
// is bad when a fragment or the record is longer than vd::MAX_RECORD, or
// when its first word is not the Job element's type code (every record
// starts with it), in which case `why` says what was found. A record whose
// bytes stop at the end of the file but look right so far is torn.
// `next` gets the offset after the record (kWhole) or the file's end.
// Thread-safe for different descriptors; pread leaves the offset alone.
RecordRead readHistoryRecord(int fd, off_t offset, std::vector<char>* data, off_t* next, string* why);

// readHistoryRecord for a forward walk over many records: the file is
// read through a window of `window` bytes, so one large pread serves the
// headers and data of many records. Same results as readHistoryRecord.
// One thread uses a window at a time; the descriptor stays the caller's.
class RecordWindow {
 public:
  explicit RecordWindow(int fd, size_t window = 4u << 20);
  RecordRead read(off_t offset, std::vector<char>* data, off_t* next, string* why);

  // The reads behind read(): `n` bytes at `offset` (short only at the end
  // of the file), -1 with errno set; and the file's end.
  ssize_t readFull(void* buf, size_t n, off_t offset);
  off_t end();

 private:
  int fd_;
  size_t window_;
  std::vector<char> held_;  // the file's bytes from base_
  off_t base_ = 0;
  bool at_end_ = false;     // the last fill reached the end of the file
};

// The result of walking a whole file.
struct RecordScan {
  off_t whole_end = 0;  // the end of the last whole record (0: none)
  off_t file_end = 0;   // the file's size as walked
  int records = 0;      // whole records before whole_end
  // kEnd, kTorn, kBad or kIoError; kWhole when the walk stopped at a whole
  // record that would end beyond the limit.
  RecordRead tail = RecordRead::kEnd;
  string why;           // for kBad / kIoError
};

// Walks `fd` from offset 0 to its end, record by record, without keeping
// their bytes. Stops at the first record that is not whole, or, with
// `limit` not negative, at the first whole record that ends beyond it (so
// whole_end is then the longest prefix of whole records within `limit`).
RecordScan scanHistoryRecords(int fd, off_t limit = -1);

}  // namespace vd

#endif
