#include "vdapi/store/group_commit.h"

#include <errno.h>

#include "vdapi/sync/blocking_region.h"
#include "vdapi/sync/event.h"

struct vd::GroupCommit::Pending {
  Op op;
  int result = 0;
  Event done;
};

vd::GroupCommit::GroupCommit(sqlite3* db) : db_(db) { writer_ = std::thread([this] { run(); }); }

vd::GroupCommit::~GroupCommit() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

int vd::GroupCommit::errnoOf(sqlite3* db, int rc) {
  switch (rc & 0xff) {
    case SQLITE_OK:
      return 0;
    case SQLITE_FULL:
      return ENOSPC;
    case SQLITE_READONLY:
      return EROFS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return EBUSY;
    case SQLITE_NOMEM:
      return ENOMEM;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
      return EINVAL;
    case SQLITE_IOERR: {
      int sys = db ? sqlite3_system_errno(db) : 0;
      return sys == ENOSPC ? ENOSPC : EIO;
    }
    default:
      return EIO;
  }
}

int vd::GroupCommit::apply(Op op) {
  Pending p;
  p.op = std::move(op);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return -ESHUTDOWN;
    queue_.push_back(&p);
  }
  cv_.notify_one();
  p.done.wait();
  return p.result;
}

int vd::GroupCommit::withConnection(const std::function<int(sqlite3*)>& fn) {
  // The connection is busy for a whole commit, syncs included: a caller
  // holding the thread control gives it up while it waits, or every other
  // thread of the daemon would wait for the disk with it.
  std::unique_lock<std::mutex> g(conn_mu_, std::try_to_lock);
  if (!g.owns_lock()) {
    vd::BlockingRegion region;
    g.lock();
  }
  return fn(db_);
}

long vd::GroupCommit::commits() const {
  std::lock_guard<std::mutex> g(mu_);
  return commits_;
}

int vd::GroupCommit::commitBatch(std::deque<Pending*>& ops) {
  for (Pending* p : ops) p->result = 0;
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return -errnoOf(db_, rc);
  int result = 0;
  for (Pending* p : ops) {
    p->result = p->op(db_);
    if (p->result != 0) {
      result = p->result;
      break;
    }
  }
  if (result == 0) {
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return 0;
    result = -errnoOf(db_, rc);
  }
  // A failed COMMIT can leave the transaction open; end it either way.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

void vd::GroupCommit::run() {
  for (;;) {
    std::deque<Pending*> batch;
    {
      std::unique_lock<std::mutex> g(mu_);
      cv_.wait(g, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      while (!queue_.empty() && static_cast<int>(batch.size()) < kMaxBatch) {
        batch.push_back(queue_.front());
        queue_.pop_front();
      }
    }
    long committed = 0;
    {
      std::lock_guard<std::mutex> c(conn_mu_);
      int r = commitBatch(batch);
      if (r == 0) {
        committed = 1;
      } else if (batch.size() == 1) {
        if (batch.front()->result == 0) batch.front()->result = r;
      } else {
        // Each caller gets its own answer: retry one operation per
        // transaction, so only the one that fails is told it failed.
        for (Pending* p : batch) {
          std::deque<Pending*> one{p};
          int r = commitBatch(one);
          if (r == 0) {
            committed++;
          } else if (p->result == 0) {
            p->result = r;
          }
        }
      }
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      commits_ += committed;
    }
    // Nothing is posted before its transaction is committed. post_ready
    // orders the post with the caller's destruction of its event.
    for (Pending* p : batch) p->done.post_ready();
  }
}
