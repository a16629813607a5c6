// HistoryReader: reads a job history file, or a merged global history file
// (the same layout), one Job a record. A record cut short at the end of
// the file (a crash during an append) is reported once and ends the file:
// the records before it are all used. Anything else that is not a whole
// job record refuses the file from there on with an error that names the
// file and the offset. One thread uses a reader at a time.
#ifndef VDAPI_HISTORY_HISTORY_READER_H
#define VDAPI_HISTORY_HISTORY_READER_H

#include <sys/types.h>

#include <functional>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/history/history_record.h"

class Job;

class HistoryReader {
 public:
  HistoryReader() = default;
  ~HistoryReader();
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Opens `path` for reading (a reader open before is closed). 0 on
  // success; -1 with error() naming the file and the reason.
  int open(const string& path);

  // The next job, decoded under the history route word through
  // Job::_allocFcn (so a daemon that installed its own class gets it). 1:
  // `job` is a new object the caller frees (vd::freeElement). 0: no more
  // jobs (the end of the file, or a torn last record, logged once and
  // flagged in tornTail()). -1: the file holds something other than a whole
  // job record here (error() says what and where); the reader stays at
  // that point and answers -1 again.
  int next(Job*& job);

  // The rest of the file in one walk, for a reader of a whole file: the
  // records are found by their fragment headers and decoded up to 2,048
  // at a time on up to `threads` threads, the next chunk while the caller
  // takes the current one; each job goes to `take` on the calling thread,
  // in file order (`take` owns it). The same jobs, torn-tail rule and
  // error texts as next(): 0 at the end of the file or at a torn last
  // record (logged once, tornTail()); -1 when the file holds something
  // other than a whole job record (error() says what and where), after
  // every job before that record was handed over. Decoding on several
  // threads needs the decoders to be thread-safe, as the library's are.
  int walk(const std::function<void(Job*)>& take, int threads = 8);

  // True once next() met a torn last record.
  bool tornTail() const { return torn_; }
  // The reason of the last failure, "" when none.
  const string& error() const { return error_; }
  // Records read so far.
  int records() const { return records_; }
  const string& path() const { return path_; }

 private:
  void close();
  // A record's bytes as a Job (new; the caller frees it), or null.
  static Job* decode(const char* bytes, size_t length);
  // What next() and walk() do on meeting a record that is not whole at
  // offset_ (`end`: where the walk stopped): a torn tail is logged and
  // flagged (0), anything else fails the reader (-1).
  int stopAt(vd::RecordRead what, off_t end, const string& why);
  // The decode failure at `offset` of a record of `length` bytes (-1).
  int undecodable(off_t offset, size_t length);

  string path_;
  int fd_ = -1;
  off_t offset_ = 0;
  int records_ = 0;
  bool torn_ = false;
  bool failed_ = false;
  string error_;
  std::vector<char> data_;
};

namespace vd {

// The highest job number among the records of the job history file
// `path` whose queue daemon host nameCompare-s equal to `host`: 0 when
// there is none (also when the file does not exist); -1 when the file
// cannot be read to its end, with *why (may be null) saying why. Reads the
// whole file.
int highestJobNumber(const string& path, const char* host, string* why);

}  // namespace vd

#endif
