// The central manager's own state file, <SPOOL>/negotiator.db (SQLite, a
// handle of its own): what this daemon decided and no queue daemon keeps,
// the favour lists, the reservations, the flush marks and the steps it
// suspended. Every change is
// on disk (synchronous=FULL) before the request that made it is answered;
// the file is read at start-up. One lock of its own, taken after the model
// lock: a reservation is decided and written under the model lock, so no
// other request sees it before it is on disk.
#ifndef NEGOTIATOR_STATE_FILE_H
#define NEGOTIATOR_STATE_FILE_H

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace cm {

// The kinds of names a favour list holds.
enum class FavourKind { kUser = 0, kStep = 1 };

class StateFile {
 public:
  ~StateFile();
  // Opens `path`, creating it and its tables; false with *why.
  bool open(const std::string& path, std::string* why);
  void close();
  bool isOpen();
  const std::string& path() const { return path_; }

  // Adds (`on`) or removes `names` of `kind` in one transaction; false
  // (logged) when the file could not be written, nothing changed then.
  bool setFavoured(FavourKind kind, const std::vector<std::string>& names, bool on);
  // The names of `kind` the file holds.
  std::set<std::string> favoured(FavourKind kind);

  // Stores or replaces the reservation `id` with its history line
  // (Reservation::getHistory), or removes it; false (logged) when the
  // file could not be written.
  bool storeReservation(const std::string& id, const std::string& line);
  bool removeReservation(const std::string& id);
  // Every stored reservation's line.
  std::vector<std::string> reservationLines();

  // The machines a forced cancel flushed, each with the time of its flush
  // (seconds since the epoch): marked in one transaction, cleared one by
  // one; false (logged) when the file could not be written.
  bool setFlushed(const std::vector<std::string>& machines, long long since);
  bool clearFlushed(const std::string& machine);
  std::map<std::string, long long> flushed();

  // The steps a suspension of this daemon preempted: added (`on`) or
  // removed in one transaction; false (logged) when the file could not be
  // written, nothing changed then.
  bool setPreempted(const std::vector<std::string>& steps, bool on);
  std::set<std::string> preempted();

 private:
  // Runs `body` in one transaction: committed when it gives true, else
  // rolled back; a failure is logged with `what` (what did not change).
  // Caller holds lock_.
  bool inTransaction(const char* what, const std::function<bool()>& body);

  std::mutex lock_;
  sqlite3* db_ = nullptr;
  std::string path_;
};

// The process's state file.
StateFile& stateFile();

}  // namespace cm

#endif
