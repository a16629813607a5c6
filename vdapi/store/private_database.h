// The files of a daemon's own SQLite database (its state beside the job
// queue: the machine daemon's steps, the central manager's favours and
// reservations) readable by their owner only. SQLite makes the write-ahead
// log and its index with the database file's mode, so a database created
// 0600 keeps all three closed; one left 0644 by an older run is tightened.
#ifndef VDAPI_STORE_PRIVATE_DATABASE_H
#define VDAPI_STORE_PRIVATE_DATABASE_H

#include <string>

namespace vd {

// Before the database at `path` is opened: creates it empty with mode
// 0600 when it is missing, and gives it, and its "-wal", "-shm" and
// "-journal" files where they exist, mode 0600. Links are not followed
// (a link at one of the names is an error). "" on success, else what
// failed, naming the file. Any thread.
std::string makeDatabaseOwnerOnly(const std::string& path);

}  // namespace vd

#endif
