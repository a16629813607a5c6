/*
 * Turns a host and port, or a Unix-domain path, into a connected socket with a proven peer and a
 * record stream on top. For a host, the name is resolved and its addresses are tried in turn by a
 * non-blocking connect that poll waits for; the socket then goes through the hello (prove) or TLS
 * (sslConnect). From that step an OutboundConnection owns the descriptor, so a refusal closes it
 * by dropping the object. The low helpers report through errno, which becomes a text in *why where
 * the host or path is known.
 */
#include "vdapi/queue/outbound_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/auth/ssl_stream.h"
#include "vdapi/config/configuration.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/sync/blocking_region.h"

namespace vd {
namespace {

void setWhy(string* why, const string& text) {
  if (why) *why = text;
}

// atoi gives 0 for an unset or non-numeric value, so those take the fallback just as "-5" does;
// "15" gives 15.
int positiveParam(const char* key, int fallback) {
  int v = atoi(param(key).c_str());
  return v > 0 ? v : fallback;
}

// Finishes a non-blocking connect within `timeoutMs`; the descriptor is
// made blocking again. 0, or -1 with errno (ETIMEDOUT when the time passed).
int finishConnect(int fd, int rc, int timeoutMs) {
  // An rc of 0 (connected at once) or any other errno skips the wait and goes straight to the test
  // below.
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int ready;
    {
      BlockingRegion region;
      do {
        ready = ::poll(&p, 1, timeoutMs);
      } while (ready < 0 && errno == EINTR);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (ready == 0) {
      error = ETIMEDOUT;
    } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      error = errno;
    }
    rc = error == 0 ? 0 : -1;
    errno = error;
  }
  if (rc != 0) return -1;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return 0;
}

// One connect to numeric `address`:`port` from the configured local
// address. The descriptor, or -1 with errno.
int connectAddress(const char* address, int port, int timeoutMs) {
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  string service = string::format("%d", port);
  // Numeric flags keep this call from looking up names; connectHost has done that. getaddrinfo
  // reports by its own codes, so errno is set by hand for the caller's strerror.
  if (getaddrinfo(address, service.c_str(), &hints, &found) != 0 || !found) {
    errno = EHOSTUNREACH;
    return -1;
  }
  // Close-on-exec keeps the socket out of programs this process starts; non-blocking lets
  // finishConnect bound the wait.
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return -1;
  }
  sendWithoutDelay(fd);
  // Peers know this host by its configured address: connect from it. The
  // local port is left to connect, which picks it for this destination and
  // may reuse one a closed connection still holds in TIME_WAIT; a port picked
  // at bind time must be free of every destination, and a client making
  // thousands of short connections a second runs out of them.
  sockaddr_storage local;
  socklen_t localLength = 0;
  const int one = 1;
  // A local address of the other family (IPv4 against an IPv6 peer) cannot be bound to this
  // socket, so the bind is skipped. When the families match, a failed setsockopt or bind fails the
  // attempt instead of connecting from another address.
  if (localBindAddress(nullptr, &local, &localLength) && local.ss_family == found->ai_family &&
      (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) != 0 ||
       bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0)) {
    // Saved because the clean-up calls may overwrite errno, which connectHost puts into its
    // message.
    int e = errno;
    ::close(fd);
    freeaddrinfo(found);
    errno = e;
    return -1;
  }
  int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (finishConnect(fd, rc, timeoutMs) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

string localHostName() {
  // The local shared_ptr keeps this configuration alive while its host name is read, even if
  // another one becomes current.
  std::shared_ptr<Configuration> config = currentConfig();
  if (config) return config->officialHostname();
  return officialHostName("");
}

}  // namespace

int connectTimeout() { return positiveParam("CONNECT_TIMEOUT", kDefaultConnectTimeout); }
int streamTimeout() { return positiveParam("STREAM_TIMEOUT", FileDesc::kDefaultTimeout); }

OutboundConnection::~OutboundConnection() {
  // The stream goes first because it was built on the descriptor that fd_ owns.
  stream_.reset();
  fd_.reset();
}

// Needs both fd_ and stream_ in place, so the openers call it only once the stream exists.
void OutboundConnection::setTimeout(int seconds) {
  fd_->setTimeout(seconds);
  stream_->setTimeout(seconds);
}

// The match is exact and case-sensitive; a null service counts as a daemon's.
OutboundConnection::Server serverForService(const char* service) {
  return service && strcmp(service, "API") == 0 ? OutboundConnection::Server::kAnyProcess
                                                : OutboundConnection::Server::kDaemon;
}

namespace {

// A connected socket to `host`:`port`, each of its addresses in turn; -1
// with *why. *canonical gets the host's canonical name.
int connectHost(const char* host, int port, int timeoutSeconds, string* canonical, string* why) {
  if (!host || !*host || port <= 0) {
    setWhy(why, "no host or port to connect to");
    return -1;
  }
  SimpleVector<string> addresses(0, 4);
  if (!resolveName(host, canonical, &addresses) || addresses.size() == 0) {
    setWhy(why, string::format("host %s is not known", host));
    return -1;
  }
  int fd = -1;
  int error = EHOSTUNREACH;
  // The limit holds for one address, not for the whole call: with 5 seconds, a host with three
  // silent addresses takes about 15. A time-out of 0 or below becomes 10 seconds, 10000 ms.
  int timeoutMs = (timeoutSeconds > 0 ? timeoutSeconds : kDefaultConnectTimeout) * 1000;
  for (int i = 0; i < addresses.size() && fd < 0; ++i) {
    fd = connectAddress(addresses[i].c_str(), port, timeoutMs);
    if (fd < 0) error = errno;
  }
  // When all addresses fail, the message carries the error of the last one tried.
  if (fd < 0) setWhy(why, string::format("cannot connect to %s port %d: %s", host, port, strerror(error)));
  return fd;
}

}  // namespace

std::unique_ptr<OutboundConnection> OutboundConnection::open(const char* host, int port, int timeoutSeconds,
                                                             string* why, Server server, u_int receiveBuffer,
                                                             u_int sendBuffer) {
  string canonical;
  int fd = connectHost(host, port, timeoutSeconds, &canonical, why);
  if (fd < 0) return nullptr;
  // The hello gets the canonical name from the resolver, while messages name the host as the
  // caller wrote it.
  return prove(fd, canonical.c_str(), port, server == Server::kDaemon,
               string::format("%s port %d", host, port).c_str(), why, receiveBuffer, sendBuffer);
}

std::unique_ptr<OutboundConnection> OutboundConnection::openTls(const char* host, int port, int timeoutSeconds,
                                                                SslSecurity& security, string* why) {
  string canonical;
  int fd = connectHost(host, port, timeoutSeconds, &canonical, why);
  if (fd < 0) return nullptr;
  std::unique_ptr<OutboundConnection> c(new OutboundConnection());
  // Ownership passes before the handshake, so the return on refusal below closes the socket along
  // with c.
  c->fd_.reset(new FileDesc(fd));
  string refused;
  SslStream* s = sslConnect(security, fd, canonical.c_str(), &c->server_, &refused);
  if (!s) {
    setWhy(why, string::format("%s port %d refused the TLS connection: %s", host, port, refused.c_str()));
    return nullptr;
  }
  c->stream_.reset(s);
  c->setTimeout(streamTimeout());
  c->stream_->setPeerIdentity(&c->server_);
  return c;
}

std::unique_ptr<OutboundConnection> OutboundConnection::openUnix(const char* path, int timeoutSeconds,
                                                                 string* why) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  // The path needs room for its terminating zero: sun_path has 108 bytes on Linux, so 107
  // characters fit and 108 are refused, not cut short.
  if (!path || !*path || strlen(path) >= sizeof sa.sun_path) {
    setWhy(why, string::format("unusable socket path \"%s\"", path ? path : ""));
    return nullptr;
  }
  strncpy(sa.sun_path, path, sizeof sa.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // If socket fails, the || stops before connect is called, and errno is still socket's.
  if (fd < 0 || finishConnect(fd, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
                              (timeoutSeconds > 0 ? timeoutSeconds : kDefaultConnectTimeout) * 1000) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    setWhy(why, string::format("cannot connect to %s: %s", path, strerror(e)));
    return nullptr;
  }
  // A Unix path has no host or port: null makes prove use this host's own name, and the server has
  // to be a daemon.
  return prove(fd, nullptr, -1, true, path, why);
}

// Owns `fd` from the first lines on, so callers must not close it after a failure.
std::unique_ptr<OutboundConnection> OutboundConnection::prove(int fd, const char* serverHost, int port,
                                                              bool daemonServer, const char* what, string* why,
                                                              u_int receiveBuffer, u_int sendBuffer) {
  std::unique_ptr<OutboundConnection> c(new OutboundConnection());
  c->fd_.reset(new FileDesc(fd));
  // VdStream takes the send size first, the reverse of this method's own parameter order.
  c->stream_.reset(new VdStream(c->fd_.get(), sendBuffer, receiveBuffer));
  // Set before the hello, so that a server which accepts but never answers cannot hold the caller
  // without limit.
  c->setTimeout(streamTimeout());
  string me = localHostName();
  string refused;
  if (!helloAsClient(*c->stream_, fd, me.c_str(), serverHost ? serverHost : me.c_str(), port, daemonServer,
                     &c->server_, &refused)) {
    setWhy(why, string::format("%s refused the connection: %s", what, refused.c_str()));
    return nullptr;
  }
  c->stream_->setPeerIdentity(&c->server_);
  return c;
}

// Only the header is written here. The record stays open for the caller's body, and the caller
// ends it with endofrecord, as VdMachine::attemptConnection does for an empty one.
int OutboundConnection::beginTransaction(int command, int routeWord) {
  TransactionHeader header;
  header.command = command;
  header.version = kProtocolVersion;
  header.route_word = routeWord;
  // The stream must be encoding before the header goes through it. The route word is set twice, in
  // the header for the peer and on the stream for the body that follows.
  stream_->encode();
  stream_->setRouteWord(routeWord);
  return sendTransactionHeader(*stream_, header);
}

}  // namespace vd
