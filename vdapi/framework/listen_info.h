// Listening endpoints. A listener thread waits for connections on the
// endpoint's socket and hands each to the framework. The state word
// stops it: 0 while it listens, 1 once it ended by itself, 2 when a stop
// was asked (whoever changes it from 0 to 2 stops the thread).
#ifndef VDAPI_FRAMEWORK_LISTEN_INFO_H
#define VDAPI_FRAMEWORK_LISTEN_INFO_H

#include <sys/types.h>

#include <atomic>

#include "vdapi/base/vd_string.h"

class FileDesc;

class ListenInfo {
 public:
  ListenInfo() = default;
  virtual ~ListenInfo();
  ListenInfo(const ListenInfo&) = delete;
  ListenInfo& operator=(const ListenInfo&) = delete;

  // Closes the socket when there is one; nothing otherwise.
  virtual void close();
  // The identity text for the log.
  virtual const string& identity() { return identity_; }

  // The listening socket, null until opened. Owned.
  FileDesc* socket() const { return socket_; }
  void setSocket(FileDesc* fd);

  // 0 listening, 1 ended, 2 stop asked. Any thread.
  std::atomic<int> state{0};
  // True when this call changed the state from 0 to 2.
  bool requestStop() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }

 protected:
  FileDesc* socket_ = nullptr;
  string identity_;
};

class InetListenInfo : public ListenInfo {
 public:
  // The connection kinds: the munge hello, or a TLS handshake with another
  // cluster's key (the framework's SslSecurity) in its place.
  static constexpr int kPlainConnection = 0;
  static constexpr int kSslConnection = 4;

  // Port -1 (or 0) asks for an ephemeral port; port() gives the one bound.
  explicit InetListenInfo(int port = -1) : port_(port) {}
  // "port N" ("ssl port N"), set once when empty.
  const string& identity() override;
  int port() const { return port_; }
  void setPort(int port) { port_ = port; }
  // Set before the listener starts.
  int connectionKind() const { return kind_; }
  void setConnectionKind(int kind) { kind_ = kind; }
  const string& service() const { return service_; }
  void setService(const char* service) { service_ = service ? service : ""; }

 private:
  int port_;
  int kind_ = kPlainConnection;
  string service_;
};

class UnixListenInfo : public ListenInfo {
 public:
  // A socket at `path` with `mode`; owner and group as given, -1 keeps the
  // process's own.
  explicit UnixListenInfo(const char* path, unsigned int mode = 0666, uid_t owner = static_cast<uid_t>(-1),
                          gid_t group = static_cast<gid_t>(-1));
  const string& identity() override;
  const string& path() const { return path_; }
  unsigned int mode() const { return mode_; }
  uid_t owner() const { return owner_; }
  gid_t group() const { return group_; }

 private:
  string path_;
  unsigned int mode_;
  uid_t owner_;
  gid_t group_;
};

namespace vd {

// Opens a listening TCP socket on the configured bind address (any
// address when none) and `port` (ephemeral for -1 or 0); the bound port is
// written back. A new FileDesc, or null with errno set.
FileDesc* openInetListener(int* port, int type);

// Opens a Unix socket of `type` (SOCK_STREAM listens) at `path`. The
// socket's folder must belong to root, the administrative user or this
// process's user, and other users may write it only when it has the
// sticky bit: otherwise a line names the folder and errno is EACCES. A
// stale socket there is removed; anything else there is somebody's plant,
// which a root process moves aside (vd::moveAside, logged; made again
// while the socket is bound, it is moved aside again) and any other
// process refuses with EEXIST. The socket is made no more open than
// `mode`, then given exactly `mode`, the owner and the group. A new
// FileDesc, or null with errno.
FileDesc* openUnixSocket(const char* path, unsigned int mode, uid_t owner, gid_t group, int type);

}  // namespace vd

#endif
