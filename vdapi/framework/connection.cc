// The listener threads and the connection protocol.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/connection_arg.h"
#include "vdapi/framework/connection_stream.h"
#include "vdapi/framework/net_process.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/refusal_log.h"
#include "vdapi/net/datagram_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/thread.h"

struct NetProcess::ListenerArg {
  NetProcess* process;
  ListenInfo* info;
  bool unix_socket;
};

namespace {

// The peer's numeric address, or "uid N" on a Unix socket: the unit the
// hello slots are shared by.
std::string helloAddress(int fd, bool unix_socket) {
  if (unix_socket) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return "uid ?";
    return "uid " + std::to_string(cred.uid);
  }
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  char host[NI_MAXHOST] = "?";
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
  }
  return host;
}

// Runs the table's driver for one header; the peer and its machine are
// the connection's. Returns the driver's result, or 0 when the code is
// not served (logged).
int drive(NetProcess* np, VdStream& s, const vd::TransactionHeader& h, const vd::ConnectionPeer& peer,
          Machine* machine, const char* where) {
  const CommandTableEntry* e = np->commandTable().entry(h.command);
  if (!e) {
    dprintfx(D_ALWAYS, "%s: Command code %d from %s is out of range.\n", np->myName(), h.command, where);
    return 0;
  }
  if (!e->run) {
    dprintfx(D_ALWAYS, "%s: Unknown command %d from %s.\n", np->myName(), h.command, where);
    return 0;
  }
  vd::PeerScope scope(&peer);
  Thread* self = Thread::currentThread();
  if (self) self->setMachine(machine);
  vd::takeFilterRefusal();
  int rc = e->run(s, machine, nullptr);
  // A refused sender is not served further on this connection.
  if (vd::takeFilterRefusal()) rc = 0;
  // Security: a peer that failed validation is closed after its request
  // whether the code is served or not, so that it cannot tell which are.
  if (machine == vd::validationFailureMarker()) rc = 0;
  // The driver gives the control up after a run; a refused or failed
  // transaction may not have taken it. Either way no wait below holds it.
  Thread::loseControl();
  if (self) self->setMachine(nullptr);
  return rc;
}


}  // namespace

int NetProcess::startListener(ListenInfo& info, bool unix_socket, bool dgram) {
  if (!dgram) {
    int w = startWatcher();
    if (w != 0) {
      info.requestStop();
      info.close();
      return w;
    }
  }
  {
    std::lock_guard<std::mutex> g(conn_lock_);
    // A shutdown that began first (a signal while the daemon still starts)
    // has already stopped the listeners it found: this one is not started,
    // or it would listen on and main would wait for it forever.
    if (stopping_) {
      info.requestStop();
      info.close();
      return 0;
    }
    listeners_.push_back(&info);
    threads_++;
  }
  ListenerArg* arg = new ListenerArg{this, &info, unix_socket};
  int r = Thread::start(Thread::default_attrs, dgram ? dgramBody : listenerBody, arg, 0, "listener");
  if (r < 0 && r != Thread::kQueued) {
    delete arg;
    std::lock_guard<std::mutex> g(conn_lock_);
    threads_--;
    conn_cv_.notify_all();
    return r;
  }
  return 0;
}

int NetProcess::attachListener(ListenInfo& info, FileDesc* fd, bool unix_socket, bool dgram) {
  int rc = fd ? 0 : -errno;
  if (fd) {
    info.setSocket(fd);
    rc = startListener(info, unix_socket, dgram);
  } else if (!dgram) {
    dprintfx(D_ALWAYS, "%s: cannot listen on %s: %s\n", myName(), info.identity().c_str(), strerror(-rc));
  }
  handleOpenReturn(rc);
  return rc;
}

int NetProcess::startStreamConnectionThread(InetListenInfo& info) {
  int port = info.port();
  FileDesc* fd = vd::openInetListener(&port, SOCK_STREAM);
  if (fd) info.setPort(port);
  return attachListener(info, fd, false, false);
}

int NetProcess::startDgramConnectionThread(InetListenInfo& info) {
  int port = info.port();
  FileDesc* fd = vd::openInetListener(&port, SOCK_DGRAM);
  if (fd) info.setPort(port);
  return attachListener(info, fd, false, true);
}

int NetProcess::enableUnixConnection() {
  const char* path = netprocessUnixPath();
  if (!path) return 0;
  UnixListenInfo* info = new UnixListenInfo(path, 0666);
  owned_listeners_.push_back(info);
  return enableUnixConnection(*info);
}

int NetProcess::enableUnixConnection(UnixListenInfo& info) {
  FileDesc* fd = vd::openUnixSocket(info.path().c_str(), info.mode(), info.owner(), info.group(), SOCK_STREAM);
  return attachListener(info, fd, true, false);
}

int NetProcess::enableUnixDgramConnection(UnixListenInfo& info) {
  FileDesc* fd = vd::openUnixSocket(info.path().c_str(), info.mode(), info.owner(), info.group(), SOCK_DGRAM);
  return attachListener(info, fd, true, true);
}

void NetProcess::connectionThreadEnded(int fd) {
  std::lock_guard<std::mutex> g(conn_lock_);
  conn_fds_.erase(fd);
}

void NetProcess::startConnectionThread(ConnectionArg* c, bool proved) {
  int t = Thread::start(Thread::default_attrs, connectionBody, this, c, 0, proved ? "connection" : "hello");
  if (t >= 0 || t == Thread::kQueued) return;
  std::string address = c->address;
  if (proved) {
    releaseWorkingSlot(c);
  }
  connectionThreadEnded(c->fd);
  if (!c->file) ::close(c->fd);
  delete c;
  if (!proved) releaseHelloSlot(address);
  std::lock_guard<std::mutex> g(conn_lock_);
  threads_--;
  conn_cv_.notify_all();
}

void NetProcess::listenerBody(void* varg) {
  ListenerArg* arg = static_cast<ListenerArg*>(varg);
  NetProcess* self = arg->process;
  ListenInfo* info = arg->info;
  int lfd = info->socket()->fd();
  while (info->state.load() == 0) {
    pollfd p = {lfd, POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (info->state.load() != 0) break;
    if (r <= 0) continue;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        ::poll(nullptr, 0, 100);  // out of descriptors: let connections end first
        continue;
      }
      break;
    }
    vd::sendWithoutDelay(fd);
    InetListenInfo* inet = dynamic_cast<InetListenInfo*>(info);
    ConnectionArg* c = new ConnectionArg();
    c->fd = fd;
    c->unix_socket = arg->unix_socket;
    c->port = inet ? inet->port() : 0;
    c->where = info->identity();
    c->address = helloAddress(fd, arg->unix_socket);
    c->decided = arg->unix_socket;
    c->tls = inet && inet->connectionKind() == InetListenInfo::kSslConnection;
    self->admitConnection(c);
  }
  int expected = 0;
  info->state.compare_exchange_strong(expected, 1);
  delete arg;
  std::lock_guard<std::mutex> g(self->conn_lock_);
  self->threads_--;
  self->conn_cv_.notify_all();
}

void NetProcess::connectionBody(void* vself, void* varg) {
  NetProcess* self = static_cast<NetProcess*>(vself);
  ConnectionArg* arg = static_cast<ConnectionArg*>(varg);
  int fd = arg->fd;
  bool working = arg->file != nullptr;  // a parked connection resumed
  if (!working) {
    arg->file = std::make_unique<FileDesc>(fd);
    Machine* machine = nullptr;
    bool proved = false;
    if (arg->tls) {
      arg->tls_stream.reset(self->acceptTls(fd, arg->where.c_str(), arg->address, &machine));
      proved = arg->tls_stream != nullptr;
    } else {
      arg->stream = std::make_unique<vd::ConnectionStream>(arg->file.get());
      // The whole hello is here already: its deadline bounds only the read.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(arg->deadline - std::chrono::steady_clock::now());
      int seconds = std::max(1, static_cast<int>(left.count()));
      proved = self->acceptHello(*arg->stream, fd, arg->port, arg->where.c_str(), arg->address, seconds, &machine);
    }
    // The hello slot goes back before a working slot is waited for, so a
    // proved peer that waits never keeps another's hello out.
    self->releaseHelloSlot(arg->address);
    if (proved) {
      arg->machine = machine;
      // A TLS peer proved another cluster's key: one of its daemons.
      arg->uid = arg->tls ? 0 : arg->stream->peer().uid;
      arg->daemon = arg->tls || vd::isDaemonUid(arg->uid);
      // Parked (or closed), the connection is no longer this thread's.
      working = self->takeWorkingSlot(arg);
      if (!working) arg = nullptr;
    }
  }
  if (working) {
    if (arg->tls_stream) {
      self->serveTransactions(*arg->tls_stream, arg->machine);
    } else {
      self->serveTransactions(*arg->stream, arg->machine);
    }
    self->releaseWorkingSlot(arg);
  }
  if (arg) {
    // Out of the open set before the descriptor closes, so that a shutdown
    // never touches a number reused meanwhile.
    self->connectionThreadEnded(fd);
    delete arg;
  }
  std::lock_guard<std::mutex> g(self->conn_lock_);
  self->threads_--;
  self->conn_cv_.notify_all();
}

void NetProcess::acceptStreamConnection(InetListenInfo*) {}
void NetProcess::acceptUnixConnection(UnixListenInfo*) {}

void NetProcess::serveConnection(int raw_fd, int port, const char* where) {
  FileDesc fd(raw_fd);
  vd::ConnectionStream s(&fd);
  Machine* machine = nullptr;
  if (acceptHello(s, raw_fd, port, where, where, s.timeout(), &machine)) serveTransactions(s, machine);
}

bool NetProcess::acceptHello(vd::ConnectionStream& s, int raw_fd, int port, const char* where,
                             const std::string& address, int seconds, Machine** machine) {
  vd::ConnectionPeer& peer = s.peer();
  // The hello: who the peer is, proved by the transport, before anything
  // else is read.
  // This host's name from the configuration snapshot: a reconfiguration
  // may change the global meanwhile.
  std::shared_ptr<vd::Configuration> cfg = vd::currentConfig();
  string self_host = cfg ? cfg->officialHostname() : OfficialHostname;
  // Security: the whole hello within its deadline, however slowly its
  // bytes come, so that a peer cannot hold the slot by dripping them.
  s.setReadDeadline(seconds);
  // A peer that connects and closes without a word (a monitor testing
  // that the port answers) is routine, not a refusal worth the log.
  if (!vd::pollReady(raw_fd, POLLIN, seconds)) {
    vd::refusalLog().refused(myName(), address,
                             string::format("%s: connection on %s refused (%d: %s); closed.\n", myName(), where,
                                            vd::kHelloUnreadable, "no hello within the time-out")
                                 .c_str());
    return false;
  }
  char first;
  if (::recv(raw_fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
    dprintfx(D_FULLDEBUG, "%s: connection on %s closed before its hello.\n", myName(), where);
    return false;
  }
  string why;
  int result = vd::authenticateStreamClient(s, raw_fd, self_host.c_str(), port, &peer, &why);
  s.setReadDeadline(0);
  if (result != vd::kHelloAccepted) {
    // Logged once per source and interval: a stranger's thousand refused
    // hellos must not rotate the log, and the record of them, away.
    vd::refusalLog().refused(myName(), address,
                             string::format("%s: connection on %s from %s refused (%d: %s); closed.\n", myName(),
                                            where, address.c_str(), result, why.c_str())
                                 .c_str());
    return false;
  }
  s.setPeerIdentity(&peer);
  *machine = machineFor(peer);
  // A daemon's own acceptance test can still fail the peer.
  if (!validate(s, nullptr)) *machine = vd::validationFailureMarker();
  return true;
}

bool NetProcess::servesRemoteCluster(const vd::PeerIdentity&) { return false; }

Machine* NetProcess::machineFor(const vd::PeerIdentity& peer) {
  return vd::machineOfPeer(peer, !peer.in_cluster && servesRemoteCluster(peer));
}

vd::TlsConnectionStream* NetProcess::acceptTls(int fd, const char* where, const std::string& address,
                                               Machine** machine) {
  SslSecurity* security = sslSecurity();
  if (!security) {
    vd::refusalLog().refused(myName(), address,
                             string::format("%s: connection on %s refused: there is no SSL environment; closed.\n",
                                            myName(), where)
                                 .c_str());
    return nullptr;
  }
  // Security: the handshake has one deadline, however its bytes are
  // spread, and runs in the hello slot, as a plain hello does.
  vd::PeerIdentity peer;
  string why;
  SSL* ssl = vd::sslAcceptSession(*security, fd, &peer, &why);
  if (!ssl) {
    vd::refusalLog().refused(myName(), address,
                             string::format("%s: connection on %s from %s refused (%s); closed.\n", myName(), where,
                                            address.c_str(), why.c_str())
                                 .c_str());
    return nullptr;
  }
  auto* s = new vd::TlsConnectionStream(ssl, fd);
  s->peer() = peer;
  s->setPeerIdentity(&s->peer());
  *machine = machineFor(s->peer());
  if (!validate(*s, nullptr)) *machine = vd::validationFailureMarker();
  return s;
}

template <class Served>
void NetProcess::serveTransactions(Served& s, Machine* machine) {
  string from = s.peer().describe();
  while (!stopping_ && serveOne(s, machine, from.c_str())) {
  }
}

template <class Served>
bool NetProcess::serveOne(Served& s, Machine* machine, const char* from) {
  const vd::ConnectionPeer& peer = s.peer();
  vd::TransactionHeader h;
  s.decode();
  // The wait for the next header is bounded by the stream's time-out
  // and made without the thread control.
  if (!vd::receiveTransactionHeader(s, h)) return false;
  s.headerRead();
  if (h.command == vd::kCmdEndConnection) return false;
  int over_budget = s.decodeBudgetFailures();
  int rc = drive(this, s, h, peer, machine, from);
  if (s.decodeBudgetFailures() != over_budget) {
    dprintfx(D_ALWAYS, "%s: the request of command %d from %s is over its decoding budget; closed.\n", myName(),
             h.command, from);
    return false;
  }
  if (rc == 0) return false;
  return s.get_fd() >= 0 && s.alignToNextRecord();
}

bool NetProcess::serveTransaction(vd::ConnectionStream& s, Machine* machine, const char* from) {
  return serveOne(s, machine, from);
}

void NetProcess::dgramBody(void* varg) {
  ListenerArg* arg = static_cast<ListenerArg*>(varg);
  NetProcess* self = arg->process;
  ListenInfo* info = arg->info;
  FileDesc* fd = info->socket();
  while (info->state.load() == 0) {
    pollfd p = {fd->fd(), POLLIN, 0};
    int r = ::poll(&p, 1, 1000);
    if (info->state.load() != 0) break;
    if (r <= 0) continue;
    VdDatagramStream s;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ucred cred{};
    bool cred_found = false;
    if (!s.receiveFrom(*fd, &from, &from_len, arg->unix_socket ? &cred : nullptr, &cred_found)) continue;
    vd::ClientHello hello;
    vd::TransactionHeader h;
    if (!vd::receiveDatagramHead(s, hello, h)) continue;
    vd::ConnectionPeer peer;
    // Security: a Unix datagram's sender is the kernel's word; a UDP one
    // must carry a munge credential naming this server and port, checked
    // against its source address like a stream's hello.
    bool ok = false;
    string why;
    if (arg->unix_socket) {
      ok = cred_found;
      if (ok) vd::identityFromCredentials(cred, &peer);
    } else if (InetListenInfo* inet = dynamic_cast<InetListenInfo*>(info)) {
      std::shared_ptr<vd::Configuration> cfg = vd::currentConfig();
      string self_host = cfg ? cfg->officialHostname() : OfficialHostname;
      ok = vd::authenticateDatagram(hello, from, from_len, self_host.c_str(), inet->port(), &peer, &why);
    }
    if (!ok) {
      char source[NI_MAXHOST] = "?";
      if (!arg->unix_socket) {
        getnameinfo(reinterpret_cast<sockaddr*>(&from), from_len, source, sizeof source, nullptr, 0, NI_NUMERICHOST);
      }
      vd::refusalLog().refused(self->myName(), source,
                               string::format("%s: datagram on %s from %s without a verified sender dropped%s%s.\n",
                                              self->myName(), info->identity().c_str(), source,
                                              why.empty() ? "" : ": ", why.c_str())
                                   .c_str());
      continue;
    }
    if (h.command == vd::kCmdEndConnection) continue;
    drive(self, s, h, peer, vd::machineOfPeer(peer), info->identity().c_str());
  }
  int expected = 0;
  info->state.compare_exchange_strong(expected, 1);
  delete arg;
  std::lock_guard<std::mutex> g(self->conn_lock_);
  self->threads_--;
  self->conn_cv_.notify_all();
}
