/*
 * Keeps the negotiator's lasting state in an SQLite file: favoured names, reservation lines,
 * flushed machines and preempted steps. The methods share one connection under one mutex, so calls
 * from several threads take turns. open comes first; without it the readers return empty results
 * and the writers return false. Changes to a list of names go through one transaction and take
 * effect together or not at all, while changes to a single row rely on SQLite committing each
 * statement by itself.
 */
#include "negotiator/state_file.h"

#include <sqlite3.h>

#include "vdapi/log/dprintf.h"
#include "vdapi/store/private_database.h"
#include "vdapi/store/store_records.h"

namespace cm {

namespace {

// Run at each open, so every statement must be harmless on a file already in use; a table that
// exists keeps the columns it has, whatever is written here. With synchronous FULL, SQLite syncs
// to disk at commit, so a change reported as stored is meant to outlast a power failure. The
// primary keys are what the OR IGNORE and OR REPLACE writes below rely on.
const char kSchema[] =
    "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS favour (kind INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY KEY (kind, name));"
    "CREATE TABLE IF NOT EXISTS reservation (id TEXT PRIMARY KEY, line TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS flushed (machine TEXT PRIMARY KEY, since INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS preempted (step TEXT PRIMARY KEY);";

}  // namespace

StateFile::~StateFile() { close(); }

bool StateFile::open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> g(lock_);
  // Opening again is allowed and drops the old connection first, so after a failed open no
  // database is open, not even the earlier one.
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  // Kept for the messages of later write failures, which name the file.
  path_ = path;
  // Security: the favour and reservation tables are the central manager's.
  if (std::string closed = vd::makeDatabaseOwnerOnly(path); !closed.empty()) {
    if (why) *why = "cannot open " + closed;
    return false;
  }
  int rc =
      sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // SQLite usually hands back a handle even when opening fails. It carries the error text and must
  // still be closed; closing a null one does nothing.
  if (rc != SQLITE_OK) {
    if (why) *why = "cannot open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  if (vd::execSql(db_, kSchema) != 0) {
    // The message belongs to the connection, so it is copied into *why before the close.
    if (why) *why = "cannot set up " + path + ": " + sqlite3_errmsg(db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

void StateFile::close() {
  std::lock_guard<std::mutex> g(lock_);
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

bool StateFile::isOpen() {
  std::lock_guard<std::mutex> g(lock_);
  return db_ != nullptr;
}

// The caller holds lock_, which is not recursive, so neither this nor `body` may call a method
// that locks. `what` tells the log what the failure means for the caller.
bool StateFile::inTransaction(const char* what, const std::function<bool()>& body) {
  if (db_ == nullptr) {
    dprintfx(D_ALWAYS, "The state file is not open; %s.\n", what);
    return false;
  }
  // IMMEDIATE takes the write lock at the start, so a busy file shows up before any row is
  // changed. If the second of three names fails, body returns false, COMMIT is skipped and the
  // first name is rolled back too.
  if (vd::execSql(db_, "BEGIN IMMEDIATE") == 0 && body() && vd::execSql(db_, "COMMIT") == 0) return true;
  // Logged before the ROLLBACK, which would replace the connection's error message with its own
  // result.
  dprintfx(D_ALWAYS, "The state file %s cannot be written: %s; %s.\n", path_.c_str(), sqlite3_errmsg(db_), what);
  vd::execSql(db_, "ROLLBACK");
  return false;
}

// Repeating a call does no harm: adding a name already there is ignored and deleting an absent one
// matches no row. An empty list succeeds and changes nothing.
bool StateFile::setFavoured(FavourKind kind, const std::vector<std::string>& names, bool on) {
  std::lock_guard<std::mutex> g(lock_);
  return inTransaction("the favour list is not changed", [&] {
    for (const std::string& n : names) {
      // Both statements take the kind first and the name second, so one pair of binds serves
      // either.
      vd::Stmt s(db_, on ? "INSERT OR IGNORE INTO favour (kind, name) VALUES (?, ?)"
                         : "DELETE FROM favour WHERE kind = ? AND name = ?");
      s.bind(1, static_cast<long long>(kind)).bind(2, n.c_str());
      if (!s.ok() || s.run() != 0) return false;
    }
    return true;
  });
}

// An empty set means either that nothing is favoured or that the file is not open; isOpen tells
// the two apart.
std::set<std::string> StateFile::favoured(FavourKind kind) {
  std::lock_guard<std::mutex> g(lock_);
  std::set<std::string> out;
  if (db_ == nullptr) return out;
  vd::Stmt s(db_, "SELECT name FROM favour WHERE kind = ?");
  s.bind(1, static_cast<long long>(kind));
  while (s.ok() && s.step() == SQLITE_ROW) {
    // SQLite owns this text and may free it at the next step, so it is copied into the set within
    // the loop.
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    if (t != nullptr) out.insert(reinterpret_cast<const char*>(t));
  }
  return out;
}

bool StateFile::storeReservation(const std::string& id, const std::string& line) {
  std::lock_guard<std::mutex> g(lock_);
  if (db_ == nullptr) {
    dprintfx(D_ALWAYS, "The state file is not open; reservation %s is not stored.\n", id.c_str());
    return false;
  }
  // An id stored before has its line replaced, so a changed reservation is stored by the same call
  // as a new one.
  vd::Stmt s(db_, "INSERT OR REPLACE INTO reservation (id, line) VALUES (?, ?)");
  s.bind(1, id.c_str()).bind(2, line.c_str());
  if (s.ok() && s.run() == 0) return true;
  dprintfx(D_ALWAYS, "The state file %s cannot be written: %s.\n", path_.c_str(), sqlite3_errmsg(db_));
  return false;
}

bool StateFile::removeReservation(const std::string& id) {
  std::lock_guard<std::mutex> g(lock_);
  if (db_ == nullptr) return false;
  vd::Stmt s(db_, "DELETE FROM reservation WHERE id = ?");
  s.bind(1, id.c_str());
  if (s.ok() && s.run() == 0) return true;
  dprintfx(D_ALWAYS, "The state file %s cannot be written: %s.\n", path_.c_str(), sqlite3_errmsg(db_));
  return false;
}

std::vector<std::string> StateFile::reservationLines() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::string> out;
  if (db_ == nullptr) return out;
  // The ids sort as text, not as numbers: an id ending in .10 comes before the same one ending in
  // .9. The order is stable from one read to the next, but it is not the order of creation.
  vd::Stmt s(db_, "SELECT line FROM reservation ORDER BY id");
  while (s.ok() && s.step() == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    if (t != nullptr) out.push_back(reinterpret_cast<const char*>(t));
  }
  return out;
}

bool StateFile::setFlushed(const std::vector<std::string>& machines, long long since) {
  std::lock_guard<std::mutex> g(lock_);
  return inTransaction("no machine is flushed", [&] {
    for (const std::string& m : machines) {
      // Flushing a machine again overwrites its earlier time with the new one.
      vd::Stmt s(db_, "INSERT OR REPLACE INTO flushed (machine, since) VALUES (?, ?)");
      s.bind(1, m.c_str()).bind(2, since);
      if (!s.ok() || s.run() != 0) return false;
    }
    return true;
  });
}

bool StateFile::clearFlushed(const std::string& machine) {
  std::lock_guard<std::mutex> g(lock_);
  // Unlike the list writers, this returns false without a log line when the file is not open.
  if (db_ == nullptr) return false;
  vd::Stmt s(db_, "DELETE FROM flushed WHERE machine = ?");
  s.bind(1, machine.c_str());
  if (s.ok() && s.run() == 0) return true;
  dprintfx(D_ALWAYS, "The state file %s cannot be written: %s.\n", path_.c_str(), sqlite3_errmsg(db_));
  return false;
}

std::map<std::string, long long> StateFile::flushed() {
  std::lock_guard<std::mutex> g(lock_);
  std::map<std::string, long long> out;
  if (db_ == nullptr) return out;
  vd::Stmt s(db_, "SELECT machine, since FROM flushed");
  while (s.ok() && s.step() == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    if (t != nullptr) out[reinterpret_cast<const char*>(t)] = sqlite3_column_int64(s.get(), 1);
  }
  return out;
}

bool StateFile::setPreempted(const std::vector<std::string>& steps, bool on) {
  std::lock_guard<std::mutex> g(lock_);
  // The wording follows `on`, because a failed write leaves the opposite state behind: steps not
  // noted, or notes not removed.
  return inTransaction(on ? "no step is noted preempted" : "the steps stay noted preempted", [&] {
    for (const std::string& id : steps) {
      vd::Stmt s(db_, on ? "INSERT OR IGNORE INTO preempted (step) VALUES (?)" : "DELETE FROM preempted WHERE step = ?");
      s.bind(1, id.c_str());
      if (!s.ok() || s.run() != 0) return false;
    }
    return true;
  });
}

std::set<std::string> StateFile::preempted() {
  std::lock_guard<std::mutex> g(lock_);
  std::set<std::string> out;
  if (db_ == nullptr) return out;
  vd::Stmt s(db_, "SELECT step FROM preempted");
  while (s.ok() && s.step() == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s.get(), 0);
    if (t != nullptr) out.insert(reinterpret_cast<const char*>(t));
  }
  return out;
}

// Made at the first call, which C++ keeps to one thread, and not yet open then: open must still be
// called. Its destructor closes the database at exit.
StateFile& stateFile() {
  static StateFile f;
  return f;
}

}  // namespace cm
