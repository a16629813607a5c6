#include "vdapi/store/job_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"
#include "vdapi/model/types.h"
#include "vdapi/store/durable_file.h"
#include "vdapi/store/group_commit.h"
#include "vdapi/store/queue_header.h"
#include "vdapi/store/store_records.h"
#include "vdapi/sync/for_each_index.h"

namespace {

// The numbers recorded ahead of use: a crash skips at most this many less
// one, and getCluster syncs once per block instead of once per number.
constexpr int kNumberBlock = 64;

// Jobs read per pass of a scan: the connection is free between passes.
constexpr int kScanChunk = 2048;

const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER);"
    "CREATE TABLE IF NOT EXISTS jobs(qkey INTEGER PRIMARY KEY, jobid TEXT UNIQUE, record BLOB);"
    "CREATE TABLE IF NOT EXISTS steps(qkey INTEGER, stepno INTEGER, record BLOB, PRIMARY KEY(qkey, stepno));"
    "CREATE TABLE IF NOT EXISTS reservations(rid INTEGER PRIMARY KEY, resid TEXT UNIQUE, record BLOB);"
    "CREATE TABLE IF NOT EXISTS receipts(token TEXT PRIMARY KEY, jobid TEXT, sender TEXT, time INTEGER);"
    "INSERT OR IGNORE INTO meta(key, value) VALUES('format', 1);";

bool exists(const string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

long long queryInt(sqlite3* db, const char* sql, long long dflt) {
  vd::Stmt q(db, sql);
  return q.step() == SQLITE_ROW ? sqlite3_column_int64(q.get(), 0) : dflt;
}

// The check of every open, whose cost does not grow with the queue: the
// file is a database (a crash-left log is read by the first read), no page of it is missing (SQLite's first read refuses a file
// shorter than its header counts: a crash or a copy that cut it short),
// and its schema reads. Damage inside a page is met by the read that
// touches it, which then fails (EIO); the whole structure is checked on
// demand (check()). An empty text when the file passes, else what is
// wrong.
string openCheck(sqlite3* db) {
  if (queryInt(db, "PRAGMA page_count", -1) < 0) return string(sqlite3_errmsg(db));
  if (queryInt(db, "SELECT count(*) FROM sqlite_master", -1) < 0) return string(sqlite3_errmsg(db));
  return string();
}

int setMeta(sqlite3* db, const char* key, long long value) {
  return vd::Stmt(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)").bind(1, key).bind(2, value).run();
}

int writeSteps(sqlite3* db, int key, const std::vector<std::pair<int, std::vector<char>>>& steps) {
  int rc = vd::Stmt(db, "DELETE FROM steps WHERE qkey = ?").bind(1, key).run();
  for (const auto& s : steps) {
    if (rc != 0) break;
    rc = vd::Stmt(db, "INSERT INTO steps(qkey, stepno, record) VALUES(?, ?, ?)")
             .bind(1, key)
             .bind(2, s.first)
             .bind(3, s.second)
             .run();
  }
  return rc;
}

}  // namespace

JobQueue::JobQueue(const char* path, int flags, int mode) : JobQueue(path, flags, mode, "job") {}

JobQueue::JobQueue(const char* path, int flags, int mode, const char* kind) {
  dir_path_ = string(path) + ".dir";
  pag_path_ = string(path) + ".pag";
  read_only_ = (flags & O_ACCMODE) == O_RDONLY;
  openDatabase(kind, flags, mode);
}

JobQueue* JobQueue::open(const char* path, int flags, int mode) {
  try {
    return new JobQueue(path, flags, mode);
  } catch (VdError* e) {
    e->explain(1, 1);
    delete e;
    return nullptr;
  }
}

JobQueue::~JobQueue() {
  if (!closed_) close();
}

int JobQueue::setBulkMode() {
  if (read_only_) return fail(-EROFS);
  // Each commit still goes to the log in order; only its sync is left to
  // the close.
  int rc = read([](sqlite3* db) { return vd::execSql(db, "PRAGMA synchronous=OFF"); });
  if (rc < 0) return -1;
  bulk_ = true;
  return 0;
}

int JobQueue::close() {
  closed_ = true;
  writer_.reset();
  int saved = 0;
  if (db_ != nullptr && !read_only_ &&
      vd::execSql(db_, "PRAGMA wal_checkpoint(TRUNCATE)") != 0) {
    saved = EIO;
  }
  // The last connection's close folds what is left and removes the log.
  if (db_ != nullptr && sqlite3_close(db_) != SQLITE_OK && saved == 0) saved = EBUSY;
  db_ = nullptr;
  if (bulk_ && saved == 0) {
    std::string pag(pag_path_.c_str());
    if (vd::syncFile(pag) != 0 || vd::syncFolderOf(pag) != 0) saved = errno;
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
  return saved == 0 ? 0 : fail(-saved);
}

void JobQueue::openDatabase(const char* kind, int flags, int mode) {
  // Security: the records hold environments and credential data, so the
  // files are never readable by group or others, whatever was asked.
  const int fileMode = mode & 0600;
  const bool haveDir = exists(dir_path_);
  const bool havePag = exists(pag_path_);
  if (!haveDir) {
    if (havePag) {
      throw new VdError(1, D_ALWAYS, "%s: the queue has no header %s: refused", pag_path_.c_str(), dir_path_.c_str());
    }
    if (!(flags & O_CREAT) || read_only_) {
      throw new VdError(1, D_ALWAYS, "%s: no such queue", dir_path_.c_str());
    }
    if (vd::writeQueueHeader(dir_path_, kind, fileMode) != 0) {
      int e = errno;
      throw new VdError(1, D_ALWAYS, "%s: cannot write the queue header: %s", dir_path_.c_str(), strerror(e));
    }
  }
  // One opener at a time, in this process or any other: the lock is on
  // the header, a file SQLite never opens, so closing this descriptor
  // cannot drop the database's own locks.
  lock_fd_ = ::open(dir_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd_ < 0) {
    int e = errno;
    throw new VdError(1, D_ALWAYS, "%s: cannot open: %s", dir_path_.c_str(), strerror(e));
  }
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
    throw new VdError(1, D_ALWAYS, "%s: queue in use", pag_path_.c_str());
  }
  if (VdError* e = vd::checkQueueHeader(dir_path_, kind)) {
    closeAll();
    throw e;
  }
  if (!havePag) {
    if (read_only_) {
      closeAll();
      throw new VdError(1, D_ALWAYS, "%s: no such queue database", pag_path_.c_str());
    }
    int fd = ::open(pag_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0 && errno != EEXIST) {
      int e = errno;
      closeAll();
      throw new VdError(1, D_ALWAYS, "%s: cannot create: %s", pag_path_.c_str(), strerror(e));
    }
    if (fd >= 0) ::close(fd);
  }
  // Read-write even for a reader: a log left by a crash can only be folded
  // in by a writer. Writes of a read-only queue are refused here.
  int rc = sqlite3_open_v2(pag_path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    string why(sqlite3_errstr(rc));
    closeAll();
    throw new VdError(1, D_ALWAYS, "%s: cannot open the queue database: %s", pag_path_.c_str(), why.c_str());
  }
  sqlite3_extended_result_codes(db_, 1);
  // A commit appends its pages to the write-ahead log (P.pag-wal) and
  // syncs that one file, so its cost does not grow with the queue; the log
  // is folded into the database now and then and at the close, which
  // removes it and its index (P.pag-shm). A reader leaves the journal mode
  // as the file has it.
  rc = vd::execSql(db_, read_only_ ? "PRAGMA locking_mode=NORMAL; PRAGMA synchronous=FULL;"
                                   : "PRAGMA locking_mode=NORMAL; PRAGMA journal_mode=WAL; "
                                     "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=67108864;");
  string bad = rc == 0 ? openCheck(db_) : string(sqlite3_errmsg(db_));
  if (bad.length() == 0 && !read_only_) {
    if (vd::execSql(db_, "BEGIN IMMEDIATE") != 0 || vd::execSql(db_, kSchema) != 0 ||
        vd::execSql(db_, "COMMIT") != 0) {
      bad = sqlite3_errmsg(db_);
    }
  }
  if (bad.length() == 0 && queryInt(db_, "SELECT value FROM meta WHERE key = 'format'", -1) != 1) {
    bad = "no queue format record";
  }
  if (bad.length() != 0) {
    closeAll();
    throw new VdError(1, D_ALWAYS, "%s: not a usable queue database: %s", pag_path_.c_str(), bad.c_str());
  }
  reserved_ = static_cast<int>(queryInt(db_, "SELECT value FROM meta WHERE key = 'reserved'", 0));
  numbers_fresh_ = reserved_ < 1;
  if (reserved_ < 1) reserved_ = 1;
  // Numbers of a block not used up before a restart are skipped: the ones
  // given out from it are not known.
  next_number_ = reserved_;
  // Reading the next free key walks the job table's last pages: a damaged
  // one refuses the open here rather than give out a key already used.
  string unread;
  {
    vd::Stmt last(db_, "SELECT COALESCE(MAX(qkey), 0) + 1 FROM jobs");
    if (last.step() == SQLITE_ROW) {
      next_key_ = sqlite3_column_int(last.get(), 0);
    } else {
      unread = sqlite3_errmsg(db_);
    }
  }  // finalized before a close
  if (unread.length() != 0) {
    closeAll();
    throw new VdError(1, D_ALWAYS, "%s: not a usable queue database: %s", pag_path_.c_str(), unread.c_str());
  }
  struct stat st{};
  if (::stat(pag_path_.c_str(), &st) == 0) {
    pag_dev_ = st.st_dev;
    pag_ino_ = st.st_ino;
  }
  writer_ = std::make_unique<vd::GroupCommit>(db_);
}

bool JobQueue::stillInPlace() {
  if (lost_.load()) return false;
  struct stat st{};
  string why;
  if (::stat(pag_path_.c_str(), &st) != 0) {
    why = string::format("%s is gone (%s)", pag_path_.c_str(), strerror(errno));
  } else if (st.st_dev != pag_dev_ || st.st_ino != pag_ino_) {
    why = string::format("%s is another file now", pag_path_.c_str());
  } else {
    return true;
  }
  std::call_once(lost_once_, [&] {
    lost_ = true;
    dprintfx(D_ALWAYS, "JobQueue: %s; the queue opened there is lost, and nothing more is written to it.\n",
             why.c_str());
    if (lost_hook_) lost_hook_(why);
  });
  return false;
}

void JobQueue::closeAll() {
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

int JobQueue::fail(int negErrno) const {
  std::lock_guard<std::mutex> g(err_mu_);
  err_ = -negErrno;
  errno = err_;
  return -1;
}

int JobQueue::err() const {
  std::lock_guard<std::mutex> g(err_mu_);
  return err_;
}

int JobQueue::write(std::function<int(sqlite3*)> op) {
  if (read_only_) return fail(-EROFS);
  if (!stillInPlace()) return fail(-ESTALE);
  int rc = writer_->apply(std::move(op));
  return rc == 0 ? 0 : fail(rc);
}

int JobQueue::read(const std::function<int(sqlite3*)>& fn) {
  int rc = writer_->withConnection(fn);
  return rc < 0 ? fail(rc) : rc;
}

int JobQueue::nextQueueKey() {
  std::lock_guard<Mutex> g(numbers_mu_);
  return next_key_++;
}

int JobQueue::store(Job& job, int withSteps) { return storeWith(job, withSteps, nullptr); }

int JobQueue::storeWith(Job& job, int withSteps, std::function<int(sqlite3*)> also) {
  if (job.queueKey() <= 0) {
    job.setQueueKey(nextQueueKey());
  } else {
    std::lock_guard<Mutex> g(numbers_mu_);
    if (job.queueKey() >= next_key_) next_key_ = job.queueKey() + 1;
  }
  const int key = job.queueKey();
  std::vector<char> record;
  if (!vd::encodeRecord(&job, false, record)) return fail(-EINVAL);
  std::vector<std::pair<int, std::vector<char>>> steps;
  if (withSteps) {
    UiLink<JobStep>* cursor = nullptr;
    for (JobStep* s = job.firstStep(cursor); s != nullptr; s = job.nextStep(cursor)) {
      std::vector<char> bytes;
      if (!vd::encodeRecord(s, true, bytes)) return fail(-EINVAL);
      steps.emplace_back(s->number(), std::move(bytes));
    }
  }
  std::string id(job.id().c_str());
  return write([key, id, withSteps, record = std::move(record), steps = std::move(steps),
                also = std::move(also)](sqlite3* db) {
    // Another job under this key is never replaced: it would be lost.
    {
      vd::Stmt holder(db, "SELECT jobid FROM jobs WHERE qkey = ?");
      holder.bind(1, key);
      int s = holder.step();
      if (s == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(holder.get(), 0);
        if (t == nullptr || id != reinterpret_cast<const char*>(t)) return -EEXIST;
      } else if (s != SQLITE_DONE) {
        return -vd::GroupCommit::errnoOf(db, s);
      }
    }
    // The same job under another key is the older copy: it goes.
    int rc = vd::Stmt(db, "DELETE FROM steps WHERE qkey IN (SELECT qkey FROM jobs WHERE jobid = ? AND qkey <> ?)")
                 .bind(1, id.c_str())
                 .bind(2, key)
                 .run();
    if (rc == 0) rc = vd::Stmt(db, "DELETE FROM jobs WHERE jobid = ? AND qkey <> ?").bind(1, id.c_str()).bind(2, key).run();
    if (rc == 0) {
      rc = vd::Stmt(db, "INSERT OR REPLACE INTO jobs(qkey, jobid, record) VALUES(?, ?, ?)")
               .bind(1, key)
               .bind(2, id.c_str())
               .bind(3, record)
               .run();
    }
    if (rc == 0 && withSteps) rc = writeSteps(db, key, steps);
    if (rc == 0 && also) rc = also(db);
    return rc;
  });
}

namespace {

int writeReceipt(sqlite3* db, const JobQueue::Receipt& r) {
  return vd::Stmt(db, "INSERT OR REPLACE INTO receipts(token, jobid, sender, time) VALUES(?, ?, ?, ?)")
      .bind(1, r.token.c_str())
      .bind(2, r.jobId.c_str())
      .bind(3, r.sender.c_str())
      .bind(4, r.time)
      .run();
}

// A queue made before receipts, opened read-only, has no such table: it
// holds no receipt.
bool haveReceiptTable(sqlite3* db) {
  return queryInt(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'receipts'", 0) > 0;
}

// The receipt of the row `q` stands on (token, jobid, sender, time).
JobQueue::Receipt receiptOf(vd::Stmt& q) {
  JobQueue::Receipt r;
  r.token = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
  r.jobId = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 1));
  r.sender = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 2));
  r.time = sqlite3_column_int64(q.get(), 3);
  return r;
}

}  // namespace

int JobQueue::store(Job& job, int withSteps, const Receipt& receipt) {
  if (receipt.token.length() == 0) return fail(-EINVAL);
  Receipt r = receipt;
  return storeWith(job, withSteps, [r](sqlite3* db) { return writeReceipt(db, r); });
}

int JobQueue::storeReceipt(const Receipt& receipt) {
  if (receipt.token.length() == 0) return fail(-EINVAL);
  Receipt r = receipt;
  return write([r](sqlite3* db) { return writeReceipt(db, r); });
}

int JobQueue::findReceipt(const char* sql, const string& value, Receipt* out) {
  return read([&](sqlite3* db) {
    if (!haveReceiptTable(db)) return 0;
    vd::Stmt q(db, sql);
    q.bind(1, value.c_str());
    int rc = q.step();
    if (rc == SQLITE_DONE) return 0;
    if (rc != SQLITE_ROW) return -EIO;
    if (out != nullptr) *out = receiptOf(q);
    return 1;
  });
}

int JobQueue::hasReceipt(const string& token, Receipt* out) {
  if (token.length() == 0) return 0;
  return findReceipt("SELECT token, jobid, sender, time FROM receipts WHERE token = ?", token, out);
}

int JobQueue::hasReceiptForJob(const string& jobId) {
  return findReceipt("SELECT token, jobid, sender, time FROM receipts WHERE jobid = ? LIMIT 1", jobId, nullptr);
}

int JobQueue::sweepReceipts(long long before) {
  int swept = 0;
  int rc = write([before, &swept](sqlite3* db) {
    int r = vd::Stmt(db, "DELETE FROM receipts WHERE time < ?").bind(1, before).run();
    if (r == 0) swept = sqlite3_changes(db);
    return r;
  });
  return rc == 0 ? swept : -1;
}

int JobQueue::scanReceipts(const std::function<void(const Receipt&)>& fn) {
  return read([&](sqlite3* db) {
    if (!haveReceiptTable(db)) return 0;
    vd::Stmt q(db, "SELECT token, jobid, sender, time FROM receipts ORDER BY token");
    int n = 0;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      if (fn) fn(receiptOf(q));
      n++;
    }
    return rc == SQLITE_DONE ? n : -EIO;
  });
}

int JobQueue::update(Job& job) {
  if (job.queueKey() <= 0) return fail(-EINVAL);
  return store(job, 1);
}

// Step's own members for the queue file live here, beside the queue: a
// program that links the model but never opens a queue (vdsubmit) then
// does not carry the store and SQLite, nor load them at start.
int Step::addToQueue(JobQueue& queue) { return queue.store(*this); }
int Step::getFromQueue(JobQueue& queue) { return queue.fetch(*this); }

int JobQueue::store(Step& step) {
  if (step.job() == nullptr || step.job()->queueKey() <= 0) return fail(-EINVAL);
  const int key = step.job()->queueKey();
  const int number = step.number();
  std::vector<char> record;
  if (!vd::encodeRecord(&step, true, record)) return fail(-EINVAL);
  return write([key, number, record = std::move(record)](sqlite3* db) {
    return vd::Stmt(db, "INSERT OR REPLACE INTO steps(qkey, stepno, record) VALUES(?, ?, ?)")
        .bind(1, key)
        .bind(2, number)
        .bind(3, record)
        .run();
  });
}

int JobQueue::update(Step& step) { return store(step); }

int JobQueue::terminate(Job& job) {
  if (job.queueKey() <= 0) return 0;
  return clearJobQueueKey(job.queueKey());
}

int JobQueue::clearJobQueueKey(int key) {
  return write([key](sqlite3* db) {
    int rc = vd::Stmt(db, "DELETE FROM steps WHERE qkey = ?").bind(1, key).run();
    if (rc == 0) rc = vd::Stmt(db, "DELETE FROM jobs WHERE qkey = ?").bind(1, key).run();
    return rc;
  });
}

namespace {

struct Row {
  int key = 0;
  std::vector<char> job;
  std::vector<std::pair<int, std::vector<char>>> steps;
};

std::vector<char> blobOf(sqlite3_stmt* st, int col) {
  const char* p = static_cast<const char*>(sqlite3_column_blob(st, col));
  return std::vector<char>(p, p + sqlite3_column_bytes(st, col));
}

// The next chunk of jobs after key `after`, with their steps.
int readChunk(sqlite3* db, int after, std::vector<Row>& rows) {
  vd::Stmt q(db, "SELECT qkey, record FROM jobs WHERE qkey > ? ORDER BY qkey LIMIT ?");
  q.bind(1, after).bind(2, kScanChunk);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    Row r;
    r.key = sqlite3_column_int(q.get(), 0);
    r.job = blobOf(q.get(), 1);
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return -vd::GroupCommit::errnoOf(db, rc);
  if (rows.empty()) return 0;
  // The chunk's steps in one ordered pass (one statement per job cost as
  // much as decoding the job).
  vd::Stmt s(db, "SELECT qkey, stepno, record FROM steps WHERE qkey > ? AND qkey <= ? ORDER BY qkey, stepno");
  s.bind(1, after).bind(2, rows.back().key);
  size_t at = 0;
  while ((rc = s.step()) == SQLITE_ROW) {
    int key = sqlite3_column_int(s.get(), 0);
    while (at < rows.size() && rows[at].key < key) at++;
    // A step whose job is gone is no job's.
    if (at == rows.size() || rows[at].key != key) continue;
    rows[at].steps.emplace_back(sqlite3_column_int(s.get(), 1), blobOf(s.get(), 2));
  }
  if (rc != SQLITE_DONE) return -vd::GroupCommit::errnoOf(db, rc);
  return 0;
}

// The job of a row with its steps; null (logged) when the job record does
// not decode. A step record that does not decode is logged, left out and
// counted in `badSteps`.
Job* decodeRow(const Row& r, const char* path, int& badSteps) {
  Element* e = vd::decodeRecord(r.job.data(), static_cast<int>(r.job.size()));
  Job* job = dynamic_cast<Job*>(e);
  if (job == nullptr) {
    if (e != nullptr) vd::freeElement(e);
    dprintfx(D_ALWAYS, "%s: job record %d does not decode; kept and skipped\n", path, r.key);
    return nullptr;
  }
  for (auto& s : r.steps) {
    Element* se = vd::decodeRecord(s.second.data(), static_cast<int>(s.second.size()));
    JobStep* step = dynamic_cast<JobStep*>(se);
    if (step == nullptr) {
      if (se != nullptr) vd::freeElement(se);
      dprintfx(D_ALWAYS, "%s: step record %d.%d does not decode; kept and skipped\n", path, r.key, s.first);
      badSteps++;
      continue;
    }
    job->stepList().addStep(step);
    step->setJob(job);
  }
  return job;
}

}  // namespace

int JobQueue::scan(int (*fn)(Job*)) {
  Skipped skipped;
  return scan(fn, skipped);
}

int JobQueue::scan(int (*fn)(Job*), Skipped& skipped) {
  int handed = 0;
  int after = 0;
  for (;;) {
    std::vector<Row> rows;
    if (read([&](sqlite3* db) { return readChunk(db, after, rows); }) < 0) return -1;
    if (rows.empty()) return handed;
    after = rows.back().key;
    // Decoded on several threads with the connection free (so `fn` may use
    // the queue), then handed over one by one in key order.
    std::vector<Job*> jobs(rows.size(), nullptr);
    std::vector<int> badSteps(rows.size(), 0);
    vd::forEachIndex(rows.size(), [&](size_t i) { jobs[i] = decodeRow(rows[i], pag_path_.c_str(), badSteps[i]); });
    for (size_t i = 0; i < jobs.size(); i++) {
      Job* job = jobs[i];
      skipped.steps += badSteps[i];
      if (job == nullptr) {
        skipped.jobs++;
        continue;
      }
      handed++;
      // `fn` owns what it is handed; a count alone owns nothing.
      if (fn != nullptr) {
        fn(job);
      } else {
        vd::freeElement(job);
      }
    }
  }
}

VdError* JobQueue::check() {
  std::string found;
  int rc = read([&found](sqlite3* db) {
    // At most a few faults: the first ones tell what happened.
    vd::Stmt q(db, "PRAGMA quick_check(8)");
    int s;
    while ((s = q.step()) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(q.get(), 0);
      std::string line = t ? reinterpret_cast<const char*>(t) : "damaged";
      if (line == "ok") continue;
      if (!found.empty()) found += "; ";
      found += line;
    }
    if (s != SQLITE_DONE && found.empty()) found = sqlite3_errmsg(db);
    return 0;
  });
  if (rc < 0 && found.empty()) found = strerror(errno);
  if (found.empty()) return nullptr;
  return new VdError(1, D_ALWAYS, "%s: the queue database is damaged: %s", pag_path_.c_str(), found.c_str());
}

int JobQueue::fetch(Step& step) {
  if (step.job() == nullptr || step.job()->queueKey() <= 0) return fail(-EINVAL);
  const int key = step.job()->queueKey();
  std::vector<char> record;
  int rc = read([&](sqlite3* db) {
    vd::Stmt q(db, "SELECT record FROM steps WHERE qkey = ? AND stepno = ?");
    q.bind(1, key).bind(2, step.number());
    int s = q.step();
    if (s == SQLITE_ROW) {
      record = blobOf(q.get(), 0);
      return 0;
    }
    return s == SQLITE_DONE ? -ENOENT : -vd::GroupCommit::errnoOf(db, s);
  });
  if (rc < 0) return -1;
  if (!vd::decodeInto(step, kTypeStep, record.data(), static_cast<int>(record.size()))) return fail(-EILSEQ);
  return 0;
}

int JobQueue::reserveNumbers() {
  bool used_up;
  {
    std::lock_guard<Mutex> g(numbers_mu_);
    // The next block is recorded once half of this one is handed out, so
    // that callers seldom find none left and wait for the disk.
    if (next_number_ + kNumberBlock / 2 < reserved_) return 0;
    used_up = next_number_ >= reserved_;
  }
  // One block is recorded at a time, in the order decided. While numbers
  // are left, a caller that finds another recording goes on without.
  if (used_up) {
    reserve_mu_.lock();
  } else if (reserve_mu_.trylock() != 0) {
    return 0;
  }
  std::lock_guard<Mutex> r(reserve_mu_, std::adopt_lock);
  int block;
  {
    std::lock_guard<Mutex> g(numbers_mu_);
    if (next_number_ + kNumberBlock / 2 < reserved_) return 0;
    block = next_number_ + kNumberBlock;
  }
  if (write([block](sqlite3* db) { return setMeta(db, "reserved", block); }) != 0) return -1;
  if (numbers_hook_) numbers_hook_(block);
  std::lock_guard<Mutex> g(numbers_mu_);
  if (block > reserved_) reserved_ = block;
  return 0;
}

int JobQueue::getCluster() {
  // A lost queue hands out no number: the job could not be stored.
  if (!stillInPlace()) return fail(-ESTALE);
  for (;;) {
    {
      std::lock_guard<Mutex> g(numbers_mu_);
      if (next_number_ < reserved_) return next_number_++;
    }
    // Others may use the new block up before this caller is back: it then
    // records the next one.
    if (reserveNumbers() != 0) return -1;
  }
}

int JobQueue::setCluster(int n) {
  std::lock_guard<Mutex> r(reserve_mu_);
  std::lock_guard<Mutex> g(numbers_mu_);
  if (n < next_number_ - 1) return fail(-EINVAL);
  if (n + 1 > reserved_) {
    if (write([n](sqlite3* db) { return setMeta(db, "reserved", static_cast<long long>(n) + 1); }) != 0) return -1;
    reserved_ = n + 1;
    if (numbers_hook_) numbers_hook_(reserved_);
  }
  if (n + 1 > next_number_) next_number_ = n + 1;
  return 0;
}

int JobQueue::nextNumber() {
  std::lock_guard<Mutex> g(numbers_mu_);
  return next_number_;
}

int JobQueue::numberBound() {
  std::lock_guard<Mutex> g(numbers_mu_);
  return reserved_;
}

int JobQueue::dataSize() {
  return read([](sqlite3* db) {
    long long pages = queryInt(db, "PRAGMA page_count", -1);
    long long freePages = queryInt(db, "PRAGMA freelist_count", -1);
    long long size = queryInt(db, "PRAGMA page_size", -1);
    if (pages < 0 || freePages < 0 || size < 0) return -EIO;
    return static_cast<int>((pages - freePages) * size);
  });
}

int JobQueue::fileSize() {
  return read([](sqlite3* db) {
    long long pages = queryInt(db, "PRAGMA page_count", -1);
    long long size = queryInt(db, "PRAGMA page_size", -1);
    if (pages < 0 || size < 0) return -EIO;
    return static_cast<int>(pages * size);
  });
}

int JobQueue::efficiency() {
  return read([](sqlite3* db) {
    long long pages = queryInt(db, "PRAGMA page_count", -1);
    long long freePages = queryInt(db, "PRAGMA freelist_count", -1);
    if (pages < 0 || freePages < 0) return -EIO;
    if (pages == 0) return 100;
    return static_cast<int>(100 * (pages - freePages) / pages);
  });
}

int JobQueue::compress() {
  if (read_only_) return fail(-EROFS);
  int rc = read([](sqlite3* db) { return vd::execSql(db, "VACUUM"); });
  return rc < 0 ? -1 : 0;
}
