// JobQueue: the queue daemon's durable store of jobs and their steps, kept
// as the pair "<path>.dir" (a header naming the kind and format) and
// "<path>.pag" (a SQLite database with a write-ahead log, which the close
// folds in and removes, so a closed queue is exactly those two files and
// renaming the pair moves it whole).
// Records are the jobs' and steps' own encodings under the job queue route
// word. Every write returns only after it is committed and synced; writes
// from many threads share transactions (GroupCommit). The format is in
// docs/store.md.
//
// Calls are thread-safe. Failures return a negative value with errno set.
#ifndef VDAPI_STORE_JOB_QUEUE_H
#define VDAPI_STORE_JOB_QUEUE_H

#include <sqlite3.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/sync/mutex.h"
#include "vdapi/sync/semaphore.h"

class Job;
class Step;

namespace vd {
class GroupCommit;
}

class JobQueue {
 public:
  // Opens (with O_CREAT in `flags`, creates) the queue at `path`. `flags`
  // O_RDONLY opens for reading: writes then fail with EROFS. Files are
  // created with `mode` less any group and other bits: the records hold
  // environments and credential data. Refuses, by throwing a new VdError
  // (the caller deletes it) naming the file: a ".pag" without its ".dir",
  // a header of another kind or of a version above 1, a damaged database,
  // and a queue another process or object has open ("queue in use").
  JobQueue(const char* path, int flags, int mode);
  // The same, returning null (the error logged) instead of throwing.
  static JobQueue* open(const char* path, int flags, int mode);
  // Closes the database (close(), when not called before); what was
  // acknowledged is on disk already.
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Bulk mode, for a queue being built that nothing reads before it is
  // closed: commits are not synced one by one; close() folds the log in,
  // then syncs the database and its folder. Call before the first write.
  // 0; -1 with errno (EROFS for a read-only queue).
  int setBulkMode();
  // Closes the database now, folding its log in (the log and its index
  // are removed) and, in bulk mode, syncing the database and its folder.
  // 0; -1 with errno when the fold or a sync failed (the queue is closed
  // either way). Only the destructor may follow.
  int close();

  // Writes `job` (with its steps when `withSteps` is non-zero) in one
  // transaction. A job without a queue key (<= 0) is given the next free
  // one (setQueueKey) before it is encoded; a stored job of the same id
  // under another key is replaced. 0 on success; -1 with EEXIST, nothing
  // written, when another job id holds the key.
  int store(Job& job, int withSteps);
  // Writes one step of a stored job (its job's key and its step number):
  // one small row. 0; -1 with EINVAL when the step has no stored job.
  int store(Step& step);
  // Rewrites `job` and all its steps, dropping stored steps it no longer
  // has. 0; -1 with EINVAL when the job has no queue key.
  int update(Job& job);
  // The same as store(Step&).
  int update(Step& step);
  // A receipt: the record that this queue took a job over from another
  // queue daemon under its transfer token, so that the same hand-over
  // offered again is recognised (docs/store.md, "Receipts").
  struct Receipt {
    string token;    // the job's transfer token, the key
    string jobId;
    string sender;   // the host of the queue daemon that sent it
    long long time = 0;  // when it was written, seconds since the epoch
  };
  // Writes `job` as store(job, withSteps) does and `receipt` (a receipt of
  // the same token replaced) in the same transaction: both or neither.
  int store(Job& job, int withSteps, const Receipt& receipt);
  // Writes `receipt` alone. 0; -1 with EINVAL for an empty token.
  int storeReceipt(const Receipt& receipt);
  // 1 when a receipt for `token` is stored (the receipt copied into `out`
  // when not null), 0 when none (an empty token never has one), -1 on a
  // failed read.
  int hasReceipt(const string& token, Receipt* out = nullptr);
  // 1 when a receipt names job `jobId`, 0 when none, -1 on a failed read.
  int hasReceiptForJob(const string& jobId);
  // Deletes every receipt written before `before` (seconds since the
  // epoch): the number deleted, or -1.
  int sweepReceipts(long long before);
  // Hands every receipt to `fn` in token order: their number, or -1. A
  // queue made before receipts existed, opened for reading, has none.
  int scanReceipts(const std::function<void(const Receipt&)>& fn);

  // Deletes the job and its steps. 0 (also when it was not stored).
  int terminate(Job& job);
  // Deletes the job stored under key `key` and its steps. 0.
  int clearJobQueueKey(int key);

  // Decodes every stored job, in key order, with its steps in step-number
  // order, through Job::_allocFcn, and hands each to `fn`, which owns it
  // from then on. A record that does not decode is logged with its key,
  // left in the file and skipped (a step alike, its job still handed on).
  // The number of jobs handed, or -1. `fn` may call this queue; a null `fn`
  // only counts.
  int scan(int (*fn)(Job*));
  // What a scan left out: records that did not decode.
  struct Skipped {
    int jobs = 0;
    int steps = 0;
  };
  // The same, counting what was skipped into `skipped`.
  int scan(int (*fn)(Job*), Skipped& skipped);
  // The whole structure of the database file checked (every page of every
  // table and index, the free pages): null when sound, else a new VdError
  // (the caller deletes it) naming the file and the first faults found.
  // Reads the whole file, so it takes time in proportion to the queue:
  // the open checks only what costs the same for any size (docs/store.md,
  // "Damage"). Holds the connection meanwhile; writes wait.
  VdError* check();
  // Reads `step`'s stored row (its job's key and its number) back into
  // `step`. 0; -1 with ENOENT when there is none, EILSEQ when it does not
  // decode.
  int fetch(Step& step);

  // The next number; never one handed out before by this file, across
  // restarts and crashes: numbers come from a block of 64 recorded durably
  // beforehand, so a crash skips at most 63. -1 with errno when the block
  // cannot be recorded.
  int getCluster();
  // Records the next block of numbers once half of the current one is
  // handed out (waiting only when none is left), so that the getCluster
  // that follows does not wait for the disk: a caller that must hand
  // numbers out under a lock calls this first, without it. 0; -1 with
  // errno when the block cannot be recorded.
  int reserveNumbers();
  // Makes the next number at least n + 1. 0; -1 with EINVAL when n is below
  // the last number handed out (nothing changes: it never goes down).
  int setCluster(int n);
  // The number the next getCluster gives (a restart starts at the bound
  // recorded last, so this is that bound after an open).
  int nextNumber();
  // The recorded bound: every number below it may have been handed out by
  // this file (1 when none was). Hands nothing out; also on a read-only
  // queue.
  int numberBound();
  // True when the file had no block of numbers recorded when it was
  // opened: a new queue, whose numbers should start above any this
  // daemon gave out before (docs/store.md, "Numbers after a lost queue").
  bool numbersFresh() const { return numbers_fresh_; }
  // Runs `hook` with the new bound each time a block of numbers has been
  // recorded, before the first of its numbers is handed out, one at a
  // time in the order of the blocks, on the recording thread. Set before
  // the queue is shared; null removes it.
  void setNumbersHook(std::function<void(int bound)> hook) { numbers_hook_ = std::move(hook); }

  // Security: the queue must stay the file at its path. Every write and
  // every number handed out first checks that "<path>.pag" is still the
  // file this object opened (one stat); once it is not (the spool was
  // deleted or the file replaced), the queue is lost for good: every write
  // and getCluster fail with ESTALE, a line is logged once and `hook` (set
  // with setLostHook) runs once with the reason. Reads go on. So nothing
  // is acknowledged into a file that no restart would find.
  bool lost() const { return lost_.load(); }
  // The check itself: false (and the queue lost from now on) when
  // "<path>.pag" is no longer the file opened. For a caller about to
  // acknowledge what it stored earlier. Any thread.
  bool stillInPlace();
  void setLostHook(std::function<void(const string& why)> hook) { lost_hook_ = std::move(hook); }

  // Bytes in use (pages holding records), bytes of the file, and the
  // percentage in use; -1 on failure.
  int dataSize();
  int fileSize();
  int efficiency();
  // Rewrites the file without its free space (VACUUM). 0, or -1.
  int compress();

  // The errno of the last failure of this queue, 0 when none.
  int err() const;
  // The database lock: shutdown takes it for write before it deletes the
  // queue, so no transaction thread is inside a call when the file closes.
  // Taking it is the callers' protocol; the calls themselves do not.
  Semaphore& dbLock() { return db_lock_; }

  // "<path>.dir" and "<path>.pag".
  const string& dirPath() const { return dir_path_; }
  const string& pagPath() const { return pag_path_; }

 protected:
  // Opens a queue of kind `kind` ("job", "reservation").
  JobQueue(const char* path, int flags, int mode, const char* kind);
  // Runs a write through the writer: 0, or -1 with errno (kept for err());
  // ESTALE once the queue is lost.
  int write(std::function<int(sqlite3*)> op);
  // Runs a read on the connection: its result, negative errno kept.
  int read(const std::function<int(sqlite3*)>& fn);
  // Sets errno and err() from a negative errno; returns -1.
  int fail(int negErrno) const;
  bool readOnly() const { return read_only_; }

 private:
  void openDatabase(const char* kind, int flags, int mode);
  // Closes what a failed open had opened.
  void closeAll();
  int nextQueueKey();
  // The first receipt `sql` selects with `value` bound: 1 (copied into
  // `out` when not null), 0 when none, -1 on a failed read.
  int findReceipt(const char* sql, const string& value, Receipt* out);
  // store(job, withSteps) with `also` run in the same transaction.
  int storeWith(Job& job, int withSteps, std::function<int(sqlite3*)> also);

  string dir_path_;
  string pag_path_;
  bool read_only_ = false;
  bool bulk_ = false;
  bool closed_ = false;
  sqlite3* db_ = nullptr;
  int lock_fd_ = -1;  // the header, locked for as long as the queue is open
  std::unique_ptr<vd::GroupCommit> writer_;
  Semaphore db_lock_{1, 0};
  // Held while a block of numbers is recorded (a sync), so that blocks are
  // recorded one at a time; taken before numbers_mu_. Waits for either give
  // the thread control up.
  Mutex reserve_mu_;
  // Orders getCluster, setCluster and key choice; held for no sync but
  // setCluster's.
  Mutex numbers_mu_;
  int next_number_ = 1;    // under numbers_mu_
  int reserved_ = 1;       // under numbers_mu_: numbers below it are recorded
  int next_key_ = 1;       // under numbers_mu_
  bool numbers_fresh_ = false;
  std::function<void(int)> numbers_hook_;  // called under reserve_mu_
  // The identity of the database file at its open, and whether it was
  // found gone or replaced since.
  dev_t pag_dev_ = 0;
  ino_t pag_ino_ = 0;
  std::atomic<bool> lost_{false};
  std::once_flag lost_once_;
  std::function<void(const string&)> lost_hook_;
  mutable std::mutex err_mu_;
  mutable int err_ = 0;  // under err_mu_
};

#endif
