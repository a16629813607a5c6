// The queue daemon's two accounting files: the job history file (one XDR
// record of one Job per job that leaves the queue) and the reservation
// history file (one getHistory line per reservation that ends). Appends and
// the GetHistory transfer (init ... complete) are kept apart by the
// object's lock. Layouts and the torn-tail rule: docs/history.md.
//
// Any thread may call append, init and complete; the object's lock
// serialises them. The owner destroys an object through its concrete type.
#ifndef VDAPI_HISTORY_HISTORY_FILE_H
#define VDAPI_HISTORY_HISTORY_FILE_H

#include <sys/types.h>

#include <atomic>
#include <climits>

#include "vdapi/base/vd_string.h"
#include "vdapi/sync/semaphore.h"

class Context;
class FileDesc;
class VdStream;

namespace vd {

// What the files read from their daemon. The daemon owns one and keeps it
// alive as long as its history objects; the fields it changes at run time
// are atomic.
struct HistorySettings {
  // The accounting word: bit 1 job accounting, bit 8 reservation
  // accounting (kAcctJob, kAcctReservation). A failed append clears its bit.
  std::atomic<int> accounting{0};
  // Once set, open() leaves the files closed.
  std::atomic<bool> shutting_down{false};
  // The mode the files are given before every open: 0660, or what
  // VdCluster::CheckSetHistoryPermission made of the permission text.
  unsigned int mode = 0660;
  // The administrators' names, each followed by one blank: who is mailed
  // when an append fails. Empty: no mail.
  string admins;
};

}  // namespace vd

class HistoryFile {
 public:
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;

  // Closes the file (if open), sets the mode, opens it for appending
  // (O_RDWR|O_CREAT|O_APPEND) and cuts a torn last record (logged), so the
  // next append follows a whole record. Failures are logged and leave the
  // file closed, the open's errno in openError(). REQUIRES: the lock is
  // held.
  virtual void open();
  // Closes the file. REQUIRES: the lock is held.
  virtual void close();
  // Appends one record; failures are handled inside (log, accounting bit
  // cleared, administrators mailed). Takes the lock.
  virtual void append(Context* element) = 0;
  // Starts a transfer: takes the lock and holds it until complete(). The
  // number of bytes to send, with the offset at 0: the whole file, or, when
  // the file is larger than the transfer limit, the longest prefix of whole
  // records within it (the rest goes in a later transfer). -1 when the file
  // is empty; -2 when it cannot be opened or not one whole record fits the
  // limit.
  virtual int init();
  // Ends a transfer (exactly once after every init()): `truncate` non-zero
  // removes what init() answered: the whole file is emptied; a prefix is
  // removed by writing the rest to a new file, syncing it and renaming it
  // over the old one. A failure is logged and leaves the file as it was
  // (its records are sent again, never lost). The file is closed when
  // accounting was turned off meanwhile; then the lock is released.
  virtual void complete(int truncate);
  // True while this file's accounting bit is set.
  virtual bool acctEnabled() = 0;

  // The open descriptor (null while closed), for the transfer between
  // init and complete.
  FileDesc* fileDesc() const { return file_; }
  const string& path() const { return path_; }
  // Why the last open() left the file closed: the open's errno, ENOENT
  // when no open was tried (shutting down); 0 after a successful open.
  int openError() const { return open_error_; }

 protected:
  HistoryFile(const string& path, vd::HistorySettings& settings, off_t transferLimit);
  ~HistoryFile();

  // Cuts a torn tail of the open file; each kind knows its records.
  virtual void cutTornTail() = 0;
  // The length of the longest prefix of whole records of the open file
  // that is not longer than `limit`; 0 when none fits, -1 when the file
  // cannot be read. Each kind knows its records.
  virtual off_t wholePrefix(off_t limit) = 0;
  // Cuts the file back to `size` after a failed append, so no part of that
  // record stays. Logged on failure.
  void cutBack(off_t size);
  // Remembers the open file's identity and size after a whole record, so
  // that the next open of the same file need not walk it again.
  void rememberTail();
  // True when the open file is the one remembered, with the same size.
  bool tailKnown() const;
  // The mail after a failed append: subject and the three lines.
  void mailFailure(int error, const string& what, bool reservation);

  // Replaces the file by its bytes after `prefix`: written to a new file,
  // synced, renamed over the old one, then reopened. False (logged) when
  // the file stays as it was. REQUIRES: the lock is held, the file open.
  bool removePrefix(off_t prefix);

  string path_;
  FileDesc* file_ = nullptr;
  // The most one transfer sends (INT_MAX for the daemon: the size travels
  // as an int), and what the transfer in progress answered.
  const off_t transfer_limit_;
  off_t transfer_size_ = 0;
  int open_error_ = 0;
  Semaphore lock_{1, 0};
  vd::HistorySettings& settings_;
  dev_t known_dev_ = 0;
  ino_t known_ino_ = 0;
  off_t known_size_ = -1;
};

// The most one GetHistory transfer can carry: its size is an int.
constexpr off_t kHistoryTransferLimit = INT_MAX;

class JobHistoryFile : public HistoryFile {
 public:
  // Opens `path` (a failure leaves a valid object with the file closed).
  // `transferLimit` bounds what one transfer sends (init()); a test may
  // give a small one.
  JobHistoryFile(const string& path, vd::HistorySettings& settings,
                 off_t transferLimit = kHistoryTransferLimit);
  // Waits for an append or transfer in progress, then closes.
  ~JobHistoryFile();

  void open() override;
  void close() override;
  // `job` is a Job: routed under 0x27000000 as one record, ended, synced
  // before the call returns.
  void append(Context* job) override;
  bool acctEnabled() override;

  // Whether the file holds a record of job `jobId` queued at `queueTime`
  // (the same identifier and queue time: a job number used again by a
  // later job is another job). 1 yes, 0 no; -1 when the file cannot be
  // read to its end (it cannot be opened, or holds something that is not
  // a whole job record before any match), so the caller cannot tell.
  // Reads the whole file under the object's lock: for the rare caller
  // that must not append a record twice (a job whose end was interrupted
  // between its append and its removal from the queue).
  int holdsRecord(const string& jobId, int queueTime);

 private:
  void cutTornTail() override;
  off_t wholePrefix(off_t limit) override;
  VdStream* historyStream_ = nullptr;
};

class ReservationHistoryFile : public HistoryFile {
 public:
  ReservationHistoryFile(const string& path, vd::HistorySettings& settings,
                         off_t transferLimit = kHistoryTransferLimit);
  ~ReservationHistoryFile();

  // `reservation` is a Reservation: its getHistory text in one write,
  // synced before the call returns.
  void append(Context* reservation) override;
  bool acctEnabled() override;

 private:
  // A reservation record ends with its newline: bytes after the last one
  // are a torn record.
  void cutTornTail() override;
  off_t wholePrefix(off_t limit) override;
};

#endif
