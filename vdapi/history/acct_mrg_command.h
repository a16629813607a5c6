// AcctMrgCommand: the accounting merge. It asks queue daemons for their job
// (or reservation) history with GetHistory (49) and appends what arrives to
// one global history file, "globalhist.YYYYMMDDHHmm" (or
// "reservation_globalhist.YYYYMMDDHHmm") in the chosen directory. The
// merged file is synced before the daemon is told it may empty its own, so
// a record leaves a daemon only once it is on disk here. One thread.
#ifndef VDAPI_HISTORY_ACCT_MRG_COMMAND_H
#define VDAPI_HISTORY_ACCT_MRG_COMMAND_H

#include <ctime>
#include <functional>

#include "vdapi/base/vd_string.h"

class VdStream;

class AcctMrgCommand {
 public:
  // The status word after sendTransaction.
  enum Status {
    kTransferred = 1,
    kNotSent = -1,         // the request could not be sent
    kNoSpace = -2,         // the merged file's file system has no room
    kEmpty = -3,           // the daemon's file is empty
    kNoHistory = -4,       // the daemon has no history file
    kReceiveError = -5,    // the bytes did not arrive (or could not be kept)
    kRefused = -6,         // the daemon refused the requester
    kNoConnection = -7,    // no connection to the daemon
  };

  // Opens a connection to `daemon` (1: the queue daemon) on `host` and
  // sends the transaction header of `command`; returns a stream positioned
  // for the request (the caller deletes it; deleting closes the
  // connection), or null. Installed by the program from the machine
  // queues; without one every transfer ends with kNoConnection.
  typedef std::function<VdStream*(int daemon, const string& host, int command)> Connector;
  static Connector connector;

  // `program` names the command in messages; `reservation` selects the
  // reservation history. The directory starts as GLOBAL_HISTORY.
  AcctMrgCommand(const string& program, bool reservation);

  // 0 when the caller may run the merge (real uid 0, or a user named in
  // VANDL_ADMIN); -1 no configuration in use; -2 VANDL_ADMIN is empty; -3
  // the caller is not an administrator; -4 the security mechanism's group
  // refuses the caller. Only an early message: the queue daemon decides
  // from the proved identity of the connection.
  int verifyConfig();

  // Names the merged file after `now` (local time, to the minute):
  // directory + "/globalhist.YYYYMMDDHHmm". Call once, before the transfers.
  void buildFileName(time_t now = time(nullptr));

  // Asks `daemon` on `host` for its history and appends it to the merged
  // file; the outcome is in status(), the byte count of a transfer in
  // bytes().
  void sendTransaction(int daemon, const string& host);

  // The GetHistory exchange on a connected stream, once the header is sent:
  // the history kind (for peers above version 89), the size or refusal,
  // the bytes (appended to the merged file and synced), then the
  // acknowledgement for peers that expect one. Returns and sets status().
  int receiveHistory(VdStream& s);

  int status() const { return status_; }
  long bytes() const { return bytes_; }
  const string& fileName() const { return file_name_; }
  string& directory() { return directory_; }
  bool reservation() const { return reservation_; }

 private:
  // Appends `size` bytes from `s` to the merged file, synced; on failure
  // cuts the file back, so no part of the transfer stays. A status.
  int appendBytes(VdStream& s, long size);

  string program_;
  bool reservation_;
  string directory_;
  string file_name_;
  int status_ = 0;
  long bytes_ = 0;
};

#endif
