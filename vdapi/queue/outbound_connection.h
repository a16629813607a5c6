// The client end of one connection to a daemon: connect within a
// time-out (TCP from the configured local address, or a Unix-domain
// path), the client side of the hello, then a record stream ready for a
// transaction header (vd::sendTransactionHeader). The machine queues use
// it for their peers; commands use it for their plain requests.
//
// One thread uses a connection; deleting it closes the socket.
#ifndef VDAPI_QUEUE_OUTBOUND_CONNECTION_H
#define VDAPI_QUEUE_OUTBOUND_CONNECTION_H

#include <memory>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

class SslSecurity;

namespace vd {

// CONNECT_TIMEOUT's default, in seconds.
constexpr int kDefaultConnectTimeout = 10;

class OutboundConnection {
 public:
  // Who may hold the port: a daemon (uid 0 or the administrative user),
  // or any proven process, as a command waiting on a port of its own for
  // answers (the "API" service: the listener checks its senders itself).
  enum class Server { kDaemon, kAnyProcess };

  ~OutboundConnection();
  OutboundConnection(const OutboundConnection&) = delete;
  OutboundConnection& operator=(const OutboundConnection&) = delete;

  // Connects to `host`:`port` (each of the host's addresses in turn, each
  // within `timeoutSeconds`) and proves both ends: the server must answer
  // the hello as `server` says. Reads and writes then wait at most
  // STREAM_TIMEOUT (the stream's time-out). Null with *why (may be null)
  // telling what failed. `receiveBuffer` is the stream's read buffer:
  // a command that reads a large answer takes a larger one, so that each
  // read takes more of what has arrived. `sendBuffer` is its write buffer,
  // which bounds each fragment and so each write: a client that sends
  // files takes a larger one, so that a file goes in a few writes.
  static std::unique_ptr<OutboundConnection> open(const char* host, int port, int timeoutSeconds, string* why,
                                                  Server server = Server::kDaemon,
                                                  u_int receiveBuffer = NetRecordStream::kBufferSize,
                                                  u_int sendBuffer = NetRecordStream::kBufferSize);
  // The same towards another cluster's queue daemon by TLS with
  // `security`'s keys in place of the hello: the server must present the
  // key of the cluster whose gateway lists name `host` (vd::sslConnect).
  static std::unique_ptr<OutboundConnection> openTls(const char* host, int port, int timeoutSeconds,
                                                     SslSecurity& security, string* why);
  // The same on the Unix-domain stream socket at `path`; the server's uid
  // is the kernel's word.
  static std::unique_ptr<OutboundConnection> openUnix(const char* path, int timeoutSeconds, string* why);

  VdStream& stream() { return *stream_; }
  int fd() const { return fd_->fd(); }
  // Who answered the hello.
  const PeerIdentity& server() const { return server_; }
  // Read and write time-out of the stream and the descriptor, seconds
  // (0: none).
  void setTimeout(int seconds);

  // Opens the record of `command`: header with this program's protocol
  // version and `routeWord`, the stream left encoding for the body and
  // carrying the word. 1 / 0.
  int beginTransaction(int command, int routeWord);

 private:
  OutboundConnection() = default;
  // Takes the connected socket `fd` and does the hello towards
  // `serverHost` (this host when null) at `port` (-1 on a Unix path);
  // `what` names the far end in *why.
  static std::unique_ptr<OutboundConnection> prove(int fd, const char* serverHost, int port, bool daemonServer,
                                                   const char* what, string* why,
                                                   u_int receiveBuffer = NetRecordStream::kBufferSize,
                                                   u_int sendBuffer = NetRecordStream::kBufferSize);
  std::unique_ptr<FileDesc> fd_;
  std::unique_ptr<VdStream> stream_;
  PeerIdentity server_;
};

// CONNECT_TIMEOUT, 10 when unset or not positive.
int connectTimeout();
// STREAM_TIMEOUT, 60 when unset or not positive.
int streamTimeout();

// The server kind a queue's service talks to: any process for "API".
OutboundConnection::Server serverForService(const char* service);

}  // namespace vd

#endif
