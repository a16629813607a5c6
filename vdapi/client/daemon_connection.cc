/*
 * Opens a library client's connection to a daemon and starts transactions on it. The class wraps
 * an OutboundConnection: open fixes the server kind and the buffer size, and beginTransaction adds
 * the client's route word. Objects come only from open, which sets connection_ first, so the other
 * methods use it unchecked.
 */
#include "vdapi/client/daemon_connection.h"

#include <cstdlib>

#include "vdapi/config/configuration.h"
#include "vdapi/model/route_word.h"

namespace vd {

DaemonConnection::~DaemonConnection() = default;

std::unique_ptr<DaemonConnection> DaemonConnection::open(const char* host, int port, int timeoutSeconds,
                                                         string* why) {
  // Also catches what apiDaemonPort returns for an unknown daemon, -1.
  if (host == nullptr || *host == '\0' || port <= 0) {
    if (why != nullptr) *why = "no daemon host or port is configured";
    return nullptr;
  }
  // A query's answer may be many megabytes: reads of 64 KiB take it in a
  // sixteenth of the reads (and waits) of the default buffer.
  std::unique_ptr<OutboundConnection> c = OutboundConnection::open(host, port, timeoutSeconds, why,
                                                                   OutboundConnection::Server::kDaemon, 64u << 10);
  if (!c) return nullptr;
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<DaemonConnection> d(new DaemonConnection());
  d->connection_ = std::move(c);
  return d;
}

int DaemonConnection::beginTransaction(int command, int dest) {
  return connection_->beginTransaction(command, routeWord(kWriterLibraryClient, dest, command));
}

int apiDaemonPort(int daemon) {
  const char* key = nullptr;
  switch (daemon) {
    case kApiStartd:
      key = "STARTD_STREAM_PORT";
      break;
    case kApiSchedd:
      key = "SCHEDD_STREAM_PORT";
      break;
    case kApiNegotiator:
      key = "NEGOTIATOR_STREAM_PORT";
      break;
    default:
      return -1;
  }
  // atoi gives 0 for a text without a number, which callers take as no port.
  return atoi(param(key).c_str());
}

int clientStreamTimeout() { return streamTimeout(); }

}  // namespace vd
