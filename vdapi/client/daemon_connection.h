// The connection a command opens for one plain request: TCP to a daemon's
// stream port, the client side of the munge hello (vd::OutboundConnection),
// then a record stream ready for the transaction header. Commands reach
// every daemon this way; no daemon listens for them on a Unix socket.
//
// One thread uses a connection; deleting it closes the socket.
#ifndef VDAPI_CLIENT_DAEMON_CONNECTION_H
#define VDAPI_CLIENT_DAEMON_CONNECTION_H

#include <memory>

#include "vdapi/base/vd_string.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/outbound_connection.h"

namespace vd {

// The daemons a query or request can be addressed to (vd_get_objs).
enum ApiDaemon : int { kApiStartd = 0, kApiSchedd = 1, kApiNegotiator = 2 };

class DaemonConnection {
 public:
  ~DaemonConnection();
  DaemonConnection(const DaemonConnection&) = delete;
  DaemonConnection& operator=(const DaemonConnection&) = delete;

  // Connects to `host`:`port` within `timeoutSeconds`, from the configured
  // local address when there is one, and proves both ends (the server must
  // run as a daemon). Reads and writes then wait at most STREAM_TIMEOUT.
  // Null with *why (may be null) telling what failed.
  static std::unique_ptr<DaemonConnection> open(const char* host, int port, int timeoutSeconds, string* why);

  VdStream& stream() { return connection_->stream(); }
  int fd() const { return connection_->fd(); }

  // Opens the record of `command` with the library client's route word
  // towards `dest` (vd::DestKind): header, stream left encoding for the
  // body. 1 / 0.
  int beginTransaction(int command, int dest);

 private:
  DaemonConnection() = default;
  std::unique_ptr<OutboundConnection> connection_;
};

// The stream port of `daemon` (STARTD_STREAM_PORT, SCHEDD_STREAM_PORT,
// NEGOTIATOR_STREAM_PORT); -1 for another value.
int apiDaemonPort(int daemon);

// The stream time-out of client connections: STREAM_TIMEOUT, 60 when unset.
int clientStreamTimeout();

}  // namespace vd

#endif
