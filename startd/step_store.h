// StepStore: <SPOOL>/startd_state.db, the machine daemon's own SQLite
// store: one row per step (StepRow) and the ordered outbox of messages to
// queue daemons that are not answered yet. A StarterStatus is answered only
// once its row is committed here, so a kill -9 of the daemon right after
// the answer never loses the status. Thread-safe: one handle under its own
// mutex; calls do local disk I/O only and keep the thread control. A
// durable write is committed at once and synced to disk by syncDurable,
// which the caller runs after its own locks are released and before it
// answers or reports what it wrote.
#ifndef STARTD_STEP_STORE_H
#define STARTD_STEP_STORE_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "startd/step_row.h"

struct sqlite3;
struct sqlite3_stmt;

namespace startd {

class StepStore {
 public:
  StepStore() = default;
  ~StepStore();
  StepStore(const StepStore&) = delete;
  StepStore& operator=(const StepStore&) = delete;

  // Opens (creating when missing) the store at `path` in WAL mode. "" on
  // success, else what failed.
  std::string open(const std::string& path);
  void close();
  bool isOpen() const { return db_ != nullptr; }

  // Writes `row` (insert or replace). `durable` marks the commit as one
  // that must also survive a crash of the machine (terminal statuses): it
  // is synced by the next syncDurable. "" or the error.
  std::string putRow(const StepRow& row, bool durable);
  std::string deleteRow(const std::string& stepId);
  std::vector<StepRow> loadRows(std::string* error);

  // Appends `entry` to the outbox; its seq is set. Every commit survives a
  // crash of the daemon (WAL); `durable` also has syncDurable sync it, so
  // that it survives the machine's (a terminal status). Deletions are
  // never synced: one lost only sends its message once more.
  std::string addOutbox(OutboxEntry& entry, bool durable);
  // Writes `row` and appends `entry` in one transaction: a reported status
  // and its message to the queue daemon stand or fall together.
  std::string putRowAndOutbox(const StepRow& row, OutboxEntry& entry, bool durable);
  std::string deleteOutbox(long long seq);
  // Drops every entry of `stepId` of `command` (0: all commands).
  std::string dropOutbox(const std::string& stepId, int command);
  std::vector<OutboxEntry> loadOutbox(std::string* error);

  // True while a durable commit is not synced yet. Cheap; any thread.
  bool syncPending() const;
  // Syncs every durable commit made so far to disk; callers that come
  // while a sync runs share the next one. Gives the thread control up for
  // its wait; call it holding no lock of the daemon. "" or the error.
  std::string syncDurable();

  // The daemon's own settings that must outlive a restart (the master's
  // drain, flush, suspension and class drains): key -> text. A write is
  // not synced: it survives a crash of the daemon, which is what the
  // master does not repeat.
  std::string putSetting(const std::string& key, const std::string& value);
  std::map<std::string, std::string> loadSettings(std::string* error);

 private:
  std::string exec(const char* sql);
  std::string error(const char* what);
  // Sets synchronous for the next write, unless it is set so already.
  // REQUIRES: mu_.
  std::string setSync(bool durable);
  // The prepared statement of `sql` (a literal: its address is the key),
  // compiled at its first use; null when it does not compile. Hold it in
  // a Cached, which resets it. REQUIRES: mu_.
  sqlite3_stmt* cachedLocked(const char* sql);
  // Steps a cached statement that takes no parameters. REQUIRES: mu_.
  std::string runLocked(const char* sql);
  // Opens the descriptor syncDurable syncs. REQUIRES: mu_.
  void openLogLocked(const std::string& path);
  // Counts a durable commit for syncDurable. REQUIRES: mu_.
  void noteDurableLocked();
  // The bodies of putRow and addOutbox. REQUIRES: mu_.
  std::string writeRowLocked(const StepRow& row);
  std::string writeOutboxLocked(OutboxEntry& entry);

  std::mutex mu_;
  sqlite3* db_ = nullptr;  // guarded by mu_
  int walFd_ = -1;         // the log's descriptor, guarded by mu_; -1: commits sync themselves
  int syncMode_ = -1;      // synchronous as set: 0 NORMAL, 1 FULL, -1 not known; guarded by mu_
  std::map<const char*, sqlite3_stmt*> cache_;  // guarded by mu_
  std::mutex syncMu_;      // one sync at a time; taken before mu_, never under it
  std::atomic<unsigned long long> durableWanted_{0};  // durable commits made
  std::atomic<unsigned long long> durableSynced_{0};  // of which synced
};

}  // namespace startd

#endif
