// GroupCommit: the one thread that writes a queue's database. Callers hand
// it an operation and wait; it applies every operation queued since its
// last commit (at most kMaxBatch) in one transaction, so many writers share
// one sync, and wakes each caller only once its change is committed.
#ifndef VDAPI_STORE_GROUP_COMMIT_H
#define VDAPI_STORE_GROUP_COMMIT_H

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vd {

class GroupCommit {
 public:
  // An operation: runs its statements on the connection inside the
  // writer's transaction; 0 on success, else a negative errno (the writer
  // then rolls back). It must not commit and must not block on callers.
  typedef std::function<int(sqlite3*)> Op;

  static constexpr int kMaxBatch = 256;

  // Starts the writer over `db`, which stays the caller's: it must outlive
  // this object. Reads go through withConnection.
  explicit GroupCommit(sqlite3* db);
  // Applies what is queued, then stops the writer.
  ~GroupCommit();
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Queues `op` and blocks until its transaction is committed (0) or it
  // failed: a negative errno (ENOSPC, EIO ...). When a batch fails, each of
  // its operations is retried alone, so one bad operation fails only its
  // own caller. Any thread except the writer's.
  int apply(Op op);

  // Runs `fn` with the connection while no batch is being written (reads,
  // VACUUM); returns its result. Any thread except the writer's.
  int withConnection(const std::function<int(sqlite3*)>& fn);

  // The number of transactions committed so far (for tests and the
  // benchmark's figures).
  long commits() const;

  // Maps a SQLite result code to an errno value.
  static int errnoOf(sqlite3* db, int rc);

 private:
  struct Pending;
  void run();
  // One transaction over `ops`: 0, or the negative errno of the first
  // failure (everything rolled back).
  int commitBatch(std::deque<Pending*>& ops);

  sqlite3* db_;
  std::mutex conn_mu_;  // held while the connection is in use
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Pending*> queue_;  // under mu_
  bool stopping_ = false;       // under mu_
  long commits_ = 0;            // under mu_
  std::thread writer_;
};

}  // namespace vd

#endif
