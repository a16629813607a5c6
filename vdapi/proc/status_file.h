// StatusFile: a starter's record of what a restarted starter of the same
// step needs (which epilogs are due, what was set up and must be undone,
// the job's environment). An append-only file of framed records:
//
//   kind (u32) | length (u32) | value (length bytes) | checksum (u32)
//
// all in network order; the checksum (FNV-1a) covers kind, length and
// value. Each save is one write(2) of one whole record and no fsync: a
// starter's death keeps what it wrote, and a host crash ends the step
// anyway. A restore reads the file from its start; a torn or corrupt tail
// ends the reading with a log line and what came before holds.
//
// One thread (the starter's) uses a StatusFile.
#ifndef VDAPI_PROC_STATUS_FILE_H
#define VDAPI_PROC_STATUS_FILE_H

#include <vector>

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

class StatusFile {
 public:
  // Results of restore.
  static constexpr int kRestored = 0;
  static constexpr int kOpenFailed = 1;
  static constexpr int kReadFailed = 2;
  static constexpr int kNoRecord = 4;

  struct _adapter_window {
    int window = 0;
    int key = 0;
    bool operator==(const _adapter_window&) const = default;
  };

  explicit StatusFile(const string& path);
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Opens (creating, mode 0600) the file for appending, never through a
  // symbolic link. Call while the effective uid owns the folder; later
  // saves go through this descriptor whatever the identity then. 0, or -1
  // with errno set (logged).
  int open();
  const string& path() const { return path_; }

  // Appends one record. 0, or -1 (logged) when the file is not open or
  // the write failed.
  int save(int kind, int value);
  int save(int kind, const string& value);
  int save(int kind, const _adapter_window& value);

  // The records of `kind` in the file's order. For a single value the
  // last record wins; a list gets every record appended. kRestored,
  // kNoRecord when there is none, kOpenFailed when the file cannot be
  // read.
  int restore(int kind, int& value);
  int restore(int kind, string& value);
  int restore(int kind, SimpleVector<string>& values);
  int restore(int kind, SimpleVector<_adapter_window>& values);

 private:
  struct Record {
    int kind;
    std::string value;
  };
  int append(int kind, const void* bytes, unsigned length);
  // Every whole record of the file; a torn or corrupt tail is logged and
  // left out. kRestored or kOpenFailed.
  int readAll(std::vector<Record>& out);

  string path_;
  int fd_ = -1;
};

#endif
