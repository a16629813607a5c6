#include "vdapi/client/daemon_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"

namespace vd {
namespace {

void setWhy(string* why, const string& text) {
  if (why != nullptr) *why = text;
}

string errnoText(const char* what, const char* host, int port, int error) {
  string text;
  text = string::format("%s %s port %d: %s", what, host, port, strerror(error));
  return text;
}

// One non-blocking connect to `address`, bounded by `timeoutMs`; the
// descriptor or -1 with errno.
int connectAddress(const char* address, int port, int timeoutMs) {
  addrinfo hints = {};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  string service;
  service = string::format("%d", port);
  if (getaddrinfo(address, service.c_str(), &hints, &found) != 0 || found == nullptr) {
    errno = EHOSTUNREACH;
    return -1;
  }
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return -1;
  }
  sockaddr_storage local;
  socklen_t localLength = 0;
  if (localBindAddress(nullptr, &local, &localLength) && local.ss_family == found->ai_family &&
      bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
    int e = errno;
    close(fd);
    freeaddrinfo(found);
    errno = e;
    return -1;
  }
  int rc = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p = {fd, POLLOUT, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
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
  if (rc != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

string localHostName() {
  std::shared_ptr<Configuration> config = currentConfig();
  if (config) return config->officialHostname();
  return officialHostName("");
}

}  // namespace

DaemonConnection::~DaemonConnection() {
  stream_.reset();
  fd_.reset();
}

std::unique_ptr<DaemonConnection> DaemonConnection::open(const char* host, int port, int timeoutSeconds,
                                                         string* why) {
  if (host == nullptr || *host == '\0' || port <= 0) {
    setWhy(why, "no daemon host or port is configured");
    return nullptr;
  }
  SimpleVector<string> addresses(0, 4);
  string canonical;
  if (!resolveName(host, &canonical, &addresses) || addresses.size() == 0) {
    string text;
    text = string::format("host %s is not known", host);
    setWhy(why, text);
    return nullptr;
  }
  int fd = -1;
  int error = EHOSTUNREACH;
  for (int i = 0; i < addresses.size() && fd < 0; ++i) {
    fd = connectAddress(addresses[i].c_str(), port, timeoutSeconds * 1000);
    if (fd < 0) error = errno;
  }
  if (fd < 0) {
    setWhy(why, errnoText("cannot connect to", host, port, error));
    return nullptr;
  }
  std::unique_ptr<DaemonConnection> c(new DaemonConnection());
  c->fd_.reset(new FileDesc(fd));
  c->fd_->setTimeout(clientStreamTimeout());
  c->stream_.reset(new VdStream(c->fd_.get()));
  c->stream_->setTimeout(clientStreamTimeout());
  string me = localHostName();
  string refused;
  if (!helloAsClient(*c->stream_, fd, me.c_str(), canonical.c_str(), port, true, nullptr, &refused)) {
    string text;
    text = string::format("%s port %d refused the connection: %s", host, port, refused.c_str());
    setWhy(why, text);
    return nullptr;
  }
  return c;
}

int DaemonConnection::beginTransaction(int command, int dest) {
  TransactionHeader header;
  header.command = command;
  header.version = kProtocolVersion;
  header.route_word = routeWord(kWriterLibraryClient, dest, command);
  stream_->encode();
  stream_->setRouteWord(header.route_word);
  return sendTransactionHeader(*stream_, header);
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
  return atoi(param(key).c_str());
}

int clientStreamTimeout() {
  int t = atoi(param("STREAM_TIMEOUT").c_str());
  return t > 0 ? t : FileDesc::kDefaultTimeout;
}

}  // namespace vd
