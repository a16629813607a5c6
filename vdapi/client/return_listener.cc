/*
 * Opens a TCP port on which a command waits for an answer that a daemon delivers over a connection
 * of its own. open binds the socket and draws the nonce that a record must carry to be taken; wait
 * accepts connections one at a time until the deadline and gives each to serve, which
 * authenticates the peer before it reads records. Information records go to the callback and the
 * reading goes on; the first other accepted record ends the wait. The listening socket is dropped
 * when wait ends, so a listener serves one wait, and a second returns 0 at once.
 */
#include "vdapi/client/return_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vdapi/auth/munge_credential.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/return_data.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace vd {
namespace {

// The monotonic clock keeps deadlines right when the wall clock is set during a wait.
long long nowSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec);
}

// Null means the element is not a return record; it is not freed here, so the caller still has to.
ReturnData* asReturnData(Element* e) {
  if (e == nullptr) return nullptr;
  int type = e->sub_type();
  if ((type < kTypeReturnData || type > kTypeCkptReturnData) && type != kTypeMoveReturnData) return nullptr;
  return dynamic_cast<ReturnData*>(e);
}

}  // namespace

std::unique_ptr<ReturnListener> ReturnListener::open(string* why) {
  sockaddr_storage sa = {};
  socklen_t length = 0;
  if (!localBindAddress(nullptr, &sa, &length)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof(sockaddr_in);
  }
  int fd = socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // getsockname overwrites sa with the address really bound, which is why port_ is read from it
  // only afterwards. strerror runs before close, which could change errno.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&sa), length) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    if (why != nullptr) *why = string::format("cannot listen for the answers: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  std::unique_ptr<ReturnListener> l(new ReturnListener());
  l->socket_.reset(new FileDesc(fd));
  l->port_ = sa.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
  std::shared_ptr<Configuration> config = currentConfig();
  l->host_ = config ? config->officialHostname() : officialHostName("");
  l->nonce_ = makeNonce();
  return l;
}

ReturnListener::~ReturnListener() = default;

// Returns 1 with *answer set, which the caller then owns, or 0 with it null on timeout or a failed
// poll. A refused or ended connection only sends the loop back to poll for the time left.
int ReturnListener::wait(int timeoutSeconds, ReturnData** answer,
                         const std::function<void(ReturnData&)>& onInformation) {
  *answer = nullptr;
  if (!socket_) return 0;
  long long deadline = nowSeconds() + timeoutSeconds;
  for (;;) {
    long long left = deadline - nowSeconds();
    if (left <= 0) {
      socket_.reset();  // a later answer finds the port closed
      return 0;
    }
    pollfd p = {socket_->fd(), POLLIN, 0};
    // The cap keeps the milliseconds within an int: with 10000 seconds left, poll gets 3600000 and
    // the loop comes round for the rest.
    int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 3600) * 1000));
    if (ready < 0 && errno != EINTR) {
      socket_.reset();
      return 0;
    }
    if (ready <= 0) continue;
    int fd = accept4(socket_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sendWithoutDelay(fd);
    if (serve(fd, deadline, answer, onInformation)) {
      socket_.reset();
      return 1;
    }
  }
}

int ReturnListener::serve(int fd, long long deadline, ReturnData** answer,
                          const std::function<void(ReturnData&)>& onInformation) {
  long long left = deadline - nowSeconds();
  // With 5 seconds left and a stream timeout of 60 this gives 5; with none left it still gives 1,
  // never 0 or less.
  int timeoutSeconds = static_cast<int>(std::max<long long>(1, std::min<long long>(left, clientStreamTimeout())));
  FileDesc conn(fd);
  conn.setTimeout(timeoutSeconds);
  VdStream s(&conn);
  s.setTimeout(timeoutSeconds);
  PeerIdentity peer;
  string why;
  if (authenticateTcpClient(s, fd, host_.c_str(), port_, &peer, &why) != kHelloAccepted) {
    ++refused_;
    dprintfx(D_ALWAYS, "ReturnListener: refused a connection on port %d: %s\n", port_, why.c_str());
    return 0;
  }
  // Security: only daemons speak on this port; a user's process could
  // otherwise hand the command a forged answer.
  if (!peer.isClusterDaemon() && !peer.isRemoteClusterDaemon()) {
    ++refused_;
    dprintfx(D_ALWAYS, "ReturnListener: refused %s: not a daemon of this cluster or of a remote cluster\n",
             peer.describe().c_str());
    return 0;
  }
  // A job query's answer may be a whole queue: past vd::MAX_RECORD from a
  // daemon (the last hop is this cluster's relaying queue daemon).
  s.setPeerIdentity(&peer);
  s.allowDaemonAnswer();
  for (;;) {
    // A sender that keeps the connection busy does not stretch the wait.
    if (nowSeconds() >= deadline) return 0;
    TransactionHeader header;
    if (!receiveTransactionHeader(s, header) || header.command == kCmdEndConnection) return 0;
    if (header.command != kCmdRemoteReturn) {
      ++refused_;
      dprintfx(D_ALWAYS, "ReturnListener: refused command %d from %s\n", header.command, peer.describe().c_str());
      return 0;
    }
    Element* e = nullptr;
    int decoded = Element::route_decode(s, e);
    // Skipped even after a failed decode, so that the next header is read from a record boundary.
    s.skiprecord();
    ReturnData* record = decoded ? asReturnData(e) : nullptr;
    if (record == nullptr) {
      ++refused_;
      dprintfx(D_ALWAYS, "ReturnListener: unreadable answer from %s\n", peer.describe().c_str());
      // A failed decode, or an element of another type, can leave an object behind that nobody
      // else frees.
      if (e != nullptr) freeElement(e);
      sendAck(s, 0);
      continue;
    }
    if (record->nonce() != nonce_) {
      ++refused_;
      dprintfx(D_ALWAYS, "ReturnListener: refused an answer from %s: it is not for this command\n",
               peer.describe().c_str());
      freeElement(e);
      sendAck(s, 0);
      continue;
    }
    // Acknowledged before the callback runs, so the sender does not wait for it.
    sendAck(s, 1);
    if ((record->flags() & kReturnInformation) != 0) {
      if (onInformation) onInformation(*record);
      // The callback's reference ends here; it must copy what it wants to keep.
      freeElement(e);
      continue;
    }
    *answer = record;
    return 1;
  }
}

// In seconds. atoi gives 0 for text without a leading number, so such a value, like 0 or a
// negative one, becomes 600, while "90" gives 90.
int remoteCommandTimeout() {
  int t = atoi(param("REMOTE_CMD_TIMEOUT").c_str());
  return t > 0 ? t : 600;
}

}  // namespace vd
