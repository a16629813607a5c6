/*
 * Keeps the machine daemon's step rows, outbox and settings in one SQLite database, so that a
 * restarted daemon can load them again. Public calls take mu_, check that the handle is open, and
 * report failure as text, with an empty string for success. Writers first choose the synchronous
 * mode, then run a cached statement that leaves its cache slot reset. A durable write raises
 * durableWanted_ once it is committed; syncDurable later flushes the write-ahead log and moves
 * durableSynced_ up to the count it covered. If the log's descriptor could not be opened, SQLite
 * syncs durable commits itself and nothing is counted.
 */
#include "startd/step_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>

#include "vdapi/store/private_database.h"
#include "vdapi/sync/blocking_region.h"

namespace startd {
namespace {

// Run at every open, so each statement must do nothing when its table exists. A column added here
// does not reach a table already on disk. The column order of steps is also fixed by the numbered
// parameters in writeRowLocked and the indexes in loadRows.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS steps("
    " step_id TEXT PRIMARY KEY, schedd_host TEXT NOT NULL, dispatch_time INTEGER NOT NULL,"
    " job_type INTEGER NOT NULL, machine_zero INTEGER NOT NULL, class TEXT NOT NULL,"
    " uid INTEGER NOT NULL, gid INTEGER NOT NULL, owner TEXT NOT NULL, consumables TEXT NOT NULL,"
    " task_count INTEGER NOT NULL, starter_step_id TEXT NOT NULL, local_state INTEGER NOT NULL,"
    " status_state INTEGER NOT NULL, status BLOB, first_running INTEGER NOT NULL,"
    " starter_pid INTEGER NOT NULL, starter_start INTEGER NOT NULL, flags INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS outbox("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, step_id TEXT NOT NULL, schedd_host TEXT NOT NULL,"
    " command INTEGER NOT NULL, dispatch_time INTEGER NOT NULL, body BLOB);"
    "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS step_limits(step_id TEXT PRIMARY KEY, watch TEXT NOT NULL);";

// Finalizes the statement on every path.
struct Stmt {
  // For one-off statements that stay out of cache_. A cached statement must not be put here, as
  // the cache would keep a finalized pointer.
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

// A statement of the store's cache (StepStore::cachedLocked), reset and
// cleared for its next use on every path.
struct Cached {
  sqlite3_stmt* s = nullptr;
  ~Cached() {
    // A statement that did not compile is null and leaves nothing to reset. Otherwise it is reset
    // but not finalized, because cache_ owns it until close().
    if (!s) return;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

// SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before the step. An empty string
// is bound as empty text, not NULL, which the NOT NULL columns need.
void bindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt* s, int i, const std::vector<char>& v) {
  // An empty vector is stored as NULL, and columnBlob turns NULL back into an empty vector, so the
  // round trip keeps it.
  if (v.empty()) {
    sqlite3_bind_null(s, i);
  } else {
    sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
}

std::string columnText(sqlite3_stmt* s, int i) {
  // The text is fetched before its length, so that the byte count belongs to the UTF-8 form just
  // returned. NULL reads as an empty string.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, i)) : std::string();
}

std::vector<char> columnBlob(sqlite3_stmt* s, int i) {
  const char* b = static_cast<const char*>(sqlite3_column_blob(s, i));
  int n = sqlite3_column_bytes(s, i);
  return b && n > 0 ? std::vector<char>(b, b + n) : std::vector<char>();
}

}  // namespace

// Harmless after an explicit close(), which leaves the cache empty, the handle null and the
// descriptor at -1.
StepStore::~StepStore() { close(); }

std::string StepStore::open(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  // A second open would overwrite the live handle while cache_ still held statements compiled on
  // it.
  if (db_) return "the step store is already open";
  // Security: the rows name every step's owner, class and status.
  if (std::string why = vd::makeDatabaseOwnerOnly(path); !why.empty()) return "cannot open " + why;
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails. It carries the detailed message and
    // still has to be closed; without one, only the result code can be put into words.
    std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    return "cannot open " + path + ": " + why;
  }
  // Waits up to 5000 ms for a lock held by another connection before a call fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  std::string e = exec("PRAGMA journal_mode=WAL;");
  if (e.empty()) e = exec(kSchema);
  if (!e.empty()) {
    sqlite3_close(db_);
    db_ = nullptr;
    return path + ": " + e;
  }
  // Comes after the WAL switch and the schema, whose run makes SQLite open the log, so that there
  // is a file to find. A failure in here does not fail the open.
  openLogLocked(path);
  return "";
}

// SQLite keeps the log (<path>-wal) for as long as the handle is open and
// rewrites it in place, so one descriptor serves every later sync. The
// log's name is synced into its folder once, as a synced commit would.
// Without the descriptor a durable commit syncs itself, as before.
void StepStore::openLogLocked(const std::string& path) {
  std::string wal = path + "-wal";
  int fd = ::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // The folder keeps its trailing slash: "spool/a.db" gives "spool/", "/a.db" gives "/", and a
  // bare "a.db" gives ".".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) {
    if (dfd >= 0) ::close(dfd);
    ::close(fd);
    return;
  }
  ::close(dfd);
  // A daemon killed between a commit and its sync left the commit in the
  // log unsynced: it is synced before the outbox is sent again.
  if (::fdatasync(fd) != 0) {
    ::close(fd);
    return;
  }
  // Set only after both folder and log are synced. From here on setSync stops asking for FULL and
  // noteDurableLocked starts counting.
  walFd_ = fd;
}

void StepStore::close() {
  // A durable commit not synced yet is synced by the handle's close,
  // which checkpoints the log into the synced database.
  std::lock_guard<std::mutex> g(mu_);
  // sqlite3_close refuses a handle with unfinalized statements, so the cache is emptied first.
  // syncMode_ is forgotten because the setting belongs to the connection, not to the database
  // file.
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  syncMode_ = -1;
  if (db_ && sqlite3_close(db_) == SQLITE_OK) durableSynced_.store(durableWanted_.load());
  db_ = nullptr;
  if (walFd_ >= 0) ::close(walFd_);
  walFd_ = -1;
}

std::string StepStore::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return "";
  std::string why = msg ? msg : "unknown error";
  sqlite3_free(msg);
  return why;
}

// Reads the handle's latest error, so call it before any other SQLite call replaces that. In
// "return error(...)" the text is built before a local Cached resets its statement.
std::string StepStore::error(const char* what) { return std::string(what) + ": " + sqlite3_errmsg(db_); }

// With the log's descriptor at hand a durable commit is not synced here:
// syncDurable does it later, outside every lock of the daemon.
std::string StepStore::setSync(bool durable) {
  // FULL is needed only for a durable write without the log's descriptor. With walFd_ at 5, both
  // durable and plain writes give 0; with walFd_ at -1, a durable write gives 1 and the next plain
  // one goes back to 0. SQLite does not allow this change inside a transaction, so callers make it
  // before BEGIN.
  int full = durable && walFd_ < 0 ? 1 : 0;
  if (full == syncMode_) return "";
  std::string e = exec(full ? "PRAGMA synchronous=FULL;" : "PRAGMA synchronous=NORMAL;");
  syncMode_ = e.empty() ? full : -1;
  return e;
}

// A step writes the same few statements some ten times over its road:
// each is compiled once per handle, not at every write.
sqlite3_stmt* StepStore::cachedLocked(const char* sql) {
  // The lookup compares addresses, not text. A string built at run time could reuse an address and
  // get another query's statement, so pass literals only.
  auto it = cache_.find(sql);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  cache_[sql] = st;
  return st;
}

std::string StepStore::runLocked(const char* sql) {
  Cached st;
  st.s = cachedLocked(sql);
  if (!st.s) return error("prepare");
  // Anything but SQLITE_DONE is an error, a result row included, so this suits only statements
  // that return none, such as BEGIN and COMMIT.
  if (sqlite3_step(st.s) != SQLITE_DONE) return error(sql);
  return "";
}

void StepStore::noteDurableLocked() {
  // Load and store need not be one atomic step, since callers hold mu_ and nothing else raises
  // this counter. Call it after the commit: syncDurable takes a counted commit to be in the log
  // already.
  if (walFd_ >= 0) durableWanted_.store(durableWanted_.load() + 1);
}

bool StepStore::syncPending() const { return durableSynced_.load() < durableWanted_.load(); }

std::string StepStore::syncDurable() {
  if (!syncPending()) return "";
  // The disk's wait is nobody else's: the control goes for its length.
  vd::BlockingRegion region;
  // Taken after the region begins, so waiting behind another sync also happens without the thread
  // control. It is released before the region ends, so nobody holds syncMu_ while getting the
  // control back.
  std::lock_guard<std::mutex> g(syncMu_);
  // Every commit up to here is in the log already; one sync serves every
  // caller that queued behind this one.
  unsigned long long target = durableWanted_.load();
  // Checked again because the sync just waited for may have covered this caller. Say wanted is 7
  // and synced 5: the first caller syncs and stores 7, and the one behind it returns here without
  // touching the disk.
  if (durableSynced_.load() >= target) return "";
  int fd = -1;
  {
    std::lock_guard<std::mutex> d(mu_);
    // The duplicate stays valid if close() closes walFd_ meanwhile, and it lets mu_ go before the
    // disk wait, so other threads can keep writing.
    fd = walFd_ >= 0 ? ::dup(walFd_) : -1;
  }
  if (fd < 0) return "the step store's log is not open";
  int rc = ::fdatasync(fd);
  // Saved before ::close, which may change errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::string("syncing the step store's log: ") + std::strerror(err);
  // Stores the count read before the sync, not the current one. With a target of 7 and an eighth
  // commit arriving during fdatasync, synced becomes 7 and syncPending stays true for the eighth.
  durableSynced_.store(target);
  return "";
}

std::string StepStore::putRow(const StepRow& r, bool durable) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  std::string e = setSync(durable);
  if (!e.empty()) return e;
  e = writeRowLocked(r);
  if (e.empty() && durable) noteDurableLocked();
  return e;
}

// Opens no transaction itself, so putRowAndOutbox can enclose it together with writeOutboxLocked.
// Parameters count from 1 and loadRows' columns from 0: dispatchTime is ?3 here and column 2
// there. A new field has to be placed in both and in kSchema.
std::string StepStore::writeRowLocked(const StepRow& r) {
  Cached st;
  st.s = cachedLocked(
      "INSERT OR REPLACE INTO steps VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)");
  if (!st.s) return error("prepare");
  bindText(st.s, 1, r.stepId);
  bindText(st.s, 2, r.scheddHost);
  sqlite3_bind_int(st.s, 3, r.dispatchTime);
  sqlite3_bind_int(st.s, 4, r.jobType);
  sqlite3_bind_int(st.s, 5, r.machineZero ? 1 : 0);
  bindText(st.s, 6, r.jobClass);
  // User and group ids are unsigned 32-bit values on Linux; 4294967294 does not fit an int, so 64
  // bits keep it positive in the table.
  sqlite3_bind_int64(st.s, 7, r.uid);
  sqlite3_bind_int64(st.s, 8, r.gid);
  bindText(st.s, 9, r.owner);
  bindText(st.s, 10, r.consumables);
  sqlite3_bind_int(st.s, 11, r.taskCount);
  bindText(st.s, 12, r.starterStepId);
  sqlite3_bind_int(st.s, 13, static_cast<int>(r.state));
  sqlite3_bind_int(st.s, 14, r.statusState);
  bindBlob(st.s, 15, r.status);
  sqlite3_bind_int(st.s, 16, r.firstRunning);
  sqlite3_bind_int(st.s, 17, r.starterPid);
  sqlite3_bind_int64(st.s, 18, r.starterStart);
  sqlite3_bind_int(st.s, 19, r.flags);
  if (sqlite3_step(st.s) != SQLITE_DONE) return error("step write");
  Cached lw;
  lw.s = cachedLocked("INSERT OR REPLACE INTO step_limits VALUES(?1,?2)");
  if (!lw.s) return error("prepare");
  // The watch text is eight numbers separated by spaces: the six limits, limitsReported,
  // ckptStarted. A default row gives "-1 -1 -1 -1 -1 -1 0 0". loadRows reads them back by
  // position, so the order must match there.
  std::string watch;
  for (long long v : r.limits) watch += std::to_string(v) + " ";
  watch += std::to_string(r.limitsReported) + " " + std::to_string(r.ckptStarted);
  bindText(lw.s, 1, r.stepId);
  bindText(lw.s, 2, watch);
  if (sqlite3_step(lw.s) != SQLITE_DONE) return error("step limits write");
  return "";
}

std::string StepStore::putRowAndOutbox(const StepRow& row, OutboxEntry& entry, bool durable) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  std::string e = setSync(durable);
  // IMMEDIATE takes the write lock at the start, so a busy database shows up before anything is
  // written. If this fails no transaction is open, and the return below skips the rollback.
  if (e.empty()) e = runLocked("BEGIN IMMEDIATE;");
  if (!e.empty()) return e;
  e = writeRowLocked(row);
  if (e.empty()) e = writeOutboxLocked(entry);
  if (e.empty()) e = runLocked("COMMIT;");
  // Ends the transaction after any failed step, a failed COMMIT included; left open, it would make
  // the next BEGIN fail. The rollback's own result is dropped so that the first error is reported.
  // entry.seq may already be set by then, so use it only on success.
  if (!e.empty()) runLocked("ROLLBACK;");
  if (e.empty() && durable) noteDurableLocked();
  return e;
}

// Removes the row and its limits but leaves the step's outbox entries, which go through
// deleteOutbox or dropOutbox. Deleting an unknown step succeeds.
std::string StepStore::deleteRow(const std::string& stepId) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  if (std::string e = setSync(false); !e.empty()) return e;
  Cached st;
  st.s = cachedLocked("DELETE FROM steps WHERE step_id=?1");
  if (!st.s) return error("prepare");
  bindText(st.s, 1, stepId);
  if (sqlite3_step(st.s) != SQLITE_DONE) return error("step delete");
  Cached lw;
  lw.s = cachedLocked("DELETE FROM step_limits WHERE step_id=?1");
  if (!lw.s) return error("prepare");
  bindText(lw.s, 1, stepId);
  if (sqlite3_step(lw.s) != SQLITE_DONE) return error("step limits delete");
  return "";
}

// err is written only on failure, so the caller should pass it in empty. If the limits query
// cannot be prepared, the rows already read are still returned, with default limits.
std::vector<StepRow> StepStore::loadRows(std::string* err) {
  std::vector<StepRow> out;
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) {
    if (err) *err = "the step store is closed";
    return out;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT * FROM steps ORDER BY step_id", -1, &st.s, nullptr) != SQLITE_OK) {
    if (err) *err = error("prepare");
    return out;
  }
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    StepRow r;
    r.stepId = columnText(st.s, 0);
    r.scheddHost = columnText(st.s, 1);
    r.dispatchTime = sqlite3_column_int(st.s, 2);
    r.jobType = sqlite3_column_int(st.s, 3);
    r.machineZero = sqlite3_column_int(st.s, 4) != 0;
    r.jobClass = columnText(st.s, 5);
    r.uid = static_cast<uid_t>(sqlite3_column_int64(st.s, 6));
    r.gid = static_cast<gid_t>(sqlite3_column_int64(st.s, 7));
    r.owner = columnText(st.s, 8);
    r.consumables = columnText(st.s, 9);
    r.taskCount = sqlite3_column_int(st.s, 10);
    r.starterStepId = columnText(st.s, 11);
    r.state = static_cast<RowState>(sqlite3_column_int(st.s, 12));
    r.statusState = sqlite3_column_int(st.s, 13);
    r.status = columnBlob(st.s, 14);
    r.firstRunning = sqlite3_column_int(st.s, 15);
    r.starterPid = sqlite3_column_int(st.s, 16);
    r.starterStart = sqlite3_column_int64(st.s, 17);
    r.flags = sqlite3_column_int(st.s, 18);
    out.push_back(std::move(r));
  }
  Stmt lw;
  if (sqlite3_prepare_v2(db_, "SELECT step_id, watch FROM step_limits", -1, &lw.s, nullptr) != SQLITE_OK) {
    if (err) *err = error("prepare");
    return out;
  }
  std::map<std::string, std::string> watches;
  while (sqlite3_step(lw.s) == SQLITE_ROW) watches[columnText(lw.s, 0)] = columnText(lw.s, 1);
  for (StepRow& r : out) {
    auto it = watches.find(r.stepId);
    // A step without a saved watch text keeps StepRow's defaults: unlimited, nothing reported, no
    // checkpoint running.
    if (it == watches.end()) continue;
    std::istringstream in(it->second);
    for (long long& v : r.limits) in >> v;
    in >> r.limitsReported >> r.ckptStarted;
  }
  return out;
}

std::string StepStore::addOutbox(OutboxEntry& entry, bool durable) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  std::string e = setSync(durable);
  if (!e.empty()) return e;
  e = writeOutboxLocked(entry);
  if (e.empty() && durable) noteDurableLocked();
  return e;
}

std::string StepStore::writeOutboxLocked(OutboxEntry& entry) {
  Cached st;
  st.s = cachedLocked("INSERT INTO outbox(step_id, schedd_host, command, dispatch_time, body) VALUES(?1,?2,?3,?4,?5)");
  if (!st.s) return error("prepare");
  bindText(st.s, 1, entry.stepId);
  bindText(st.s, 2, entry.scheddHost);
  sqlite3_bind_int(st.s, 3, entry.command);
  sqlite3_bind_int(st.s, 4, entry.dispatchTime);
  bindBlob(st.s, 5, entry.body);
  if (sqlite3_step(st.s) != SQLITE_DONE) return error("outbox write");
  // Read while mu_ is still held, so no other insert through this handle can come between.
  // AUTOINCREMENT does not reuse numbers, so a late deleteOutbox cannot hit a newer entry.
  entry.seq = sqlite3_last_insert_rowid(db_);
  return "";
}

std::string StepStore::deleteOutbox(long long seq) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  if (std::string e = setSync(false); !e.empty()) return e;
  Cached st;
  st.s = cachedLocked("DELETE FROM outbox WHERE seq=?1");
  if (!st.s) return error("prepare");
  sqlite3_bind_int64(st.s, 1, seq);
  if (sqlite3_step(st.s) != SQLITE_DONE) return error("outbox delete");
  return "";
}

std::string StepStore::dropOutbox(const std::string& stepId, int command) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  if (std::string e = setSync(false); !e.empty()) return e;
  Cached st;
  // The two texts are separate cache entries. Command 0 selects the one without ?2, which is why
  // the second bind below is conditional.
  st.s = cachedLocked(command ? "DELETE FROM outbox WHERE step_id=?1 AND command=?2"
                              : "DELETE FROM outbox WHERE step_id=?1");
  if (!st.s) return error("prepare");
  bindText(st.s, 1, stepId);
  if (command) sqlite3_bind_int(st.s, 2, command);
  if (sqlite3_step(st.s) != SQLITE_DONE) return error("outbox delete");
  return "";
}

std::vector<OutboxEntry> StepStore::loadOutbox(std::string* err) {
  std::vector<OutboxEntry> out;
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) {
    if (err) *err = "the step store is closed";
    return out;
  }
  Stmt st;
  // Ordering by seq returns the messages as they were queued, also after a restart.
  if (sqlite3_prepare_v2(db_, "SELECT seq, step_id, schedd_host, command, dispatch_time, body FROM outbox ORDER BY seq",
                         -1, &st.s, nullptr) != SQLITE_OK) {
    if (err) *err = error("prepare");
    return out;
  }
  while (sqlite3_step(st.s) == SQLITE_ROW) {
    OutboxEntry e;
    e.seq = sqlite3_column_int64(st.s, 0);
    e.stepId = columnText(st.s, 1);
    e.scheddHost = columnText(st.s, 2);
    e.command = sqlite3_column_int(st.s, 3);
    e.dispatchTime = sqlite3_column_int(st.s, 4);
    e.body = columnBlob(st.s, 5);
    out.push_back(std::move(e));
  }
  return out;
}

std::string StepStore::putSetting(const std::string& key, const std::string& value) {
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) return "the step store is closed";
  if (std::string e = setSync(false); !e.empty()) return e;
  Stmt st;
  // Replaces the value of an existing key. The statement is compiled for this call alone and
  // finalized on return, unlike the cached step and outbox writes.
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)", -1, &st.s, nullptr) !=
      SQLITE_OK)
    return error("prepare");
  bindText(st.s, 1, key);
  bindText(st.s, 2, value);
  if (sqlite3_step(st.s) != SQLITE_DONE) return error("setting write");
  return "";
}

std::map<std::string, std::string> StepStore::loadSettings(std::string* error) {
  std::map<std::string, std::string> out;
  std::lock_guard<std::mutex> g(mu_);
  if (!db_) {
    if (error) *error = "the step store is closed";
    return out;
  }
  Stmt st;
  if (sqlite3_prepare_v2(db_, "SELECT key, value FROM settings", -1, &st.s, nullptr) != SQLITE_OK) {
    // The parameter named error hides the method, hence the explicit this.
    if (error) *error = this->error("prepare");
    return out;
  }
  while (sqlite3_step(st.s) == SQLITE_ROW) out[columnText(st.s, 0)] = columnText(st.s, 1);
  return out;
}

}  // namespace startd
