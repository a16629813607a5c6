#include "vdapi/framework/listen_info.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/path_permissions.h"
#include "vdapi/framework/shared_folder_entries.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"

ListenInfo::~ListenInfo() { delete socket_; }

void ListenInfo::close() {
  if (socket_) socket_->close();
}

void ListenInfo::setSocket(FileDesc* fd) {
  delete socket_;
  socket_ = fd;
}

const string& InetListenInfo::identity() {
  if (identity_.length() == 0) {
    identity_ = kind_ == kSslConnection ? "ssl port " : "port ";
    identity_.appendf("%d", port_);
  }
  return identity_;
}

UnixListenInfo::UnixListenInfo(const char* path, unsigned int mode, uid_t owner, gid_t group)
    : path_(path ? path : ""), mode_(mode), owner_(owner), group_(group) {}

const string& UnixListenInfo::identity() {
  if (identity_.length() == 0) identity_ = string("path ") + path_;
  return identity_;
}

namespace vd {

namespace {

// Frees `path` for a bind: a socket there (an earlier run's, or anyone's)
// is removed; anything else is somebody's plant, moved aside when this
// process is root (shared_folder_entries.h) and refused with EEXIST
// otherwise. True when nothing stands there now.
bool clearSocketPath(const char* path) {
  struct stat st{};
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (S_ISSOCK(st.st_mode)) return unlink(path) == 0 || errno == ENOENT;
  if (geteuid() != 0) {
    errno = EEXIST;
    return false;
  }
  std::string folder = parentFolder(path).c_str();
  const char* slash = strrchr(path, '/');
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return false;
  bool gone = moveAside(dirfd, folder, slash ? slash + 1 : path, "A Unix socket's path");
  int e = errno;
  ::close(dirfd);
  errno = e;
  return gone;
}

bool bindAt(int fd, const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Gives the socket file at `path` exactly `mode`, and `owner` and `group`
// unless both are -1.
bool setOwnership(const std::string& path, unsigned int mode, uid_t owner, gid_t group) {
  return chmod(path.c_str(), mode) == 0 &&
         ((owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) ||
          chown(path.c_str(), owner, group) == 0);
}

}  // namespace

FileDesc* openInetListener(int* port, int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(*port > 0 ? *port : 0));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  std::shared_ptr<Configuration> cfg = currentConfig();
  if (cfg && cfg->bindAddress().length() > 0) inet_pton(AF_INET, cfg->bindAddress().c_str(), &addr.sin_addr);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 512) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return nullptr;
  }
  *port = ntohs(addr.sin_port);
  return new FileDesc(fd);
}

FileDesc* openUnixSocket(const char* path, unsigned int mode, uid_t owner, gid_t group, int type) {
  sockaddr_un addr{};
  if (!path || strlen(path) == 0 || strlen(path) >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  // Security: in a folder that other users may write without the sticky
  // bit, anyone could swap the socket for their own between the calls
  // below; the folder must also belong to root or a daemon account.
  const uid_t owners[] = {SorvaneUid, geteuid()};
  string why;
  if (!checkFolderPermissions(parentFolder(path).c_str(), 01777, owners, 2, &why)) {
    dprintfx(D_ALWAYS, "Unix socket %s not opened: %s.\n", path, why.c_str());
    errno = EACCES;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // bind makes the socket file with the socket's own mode less the umask,
  // so it is never more open than asked, not even for an instant. The
  // exact mode and the owner are then set by path: the folder check above
  // makes sure nobody else can have replaced the file meanwhile.
  bool ok = fchmod(fd, mode & 0777) == 0;
  std::string placed;  // the path the socket file has when it is made
  std::string folder = parentFolder(path).c_str();
  const char* slash = strrchr(path, '/');
  const std::string name = slash ? slash + 1 : path;
  std::string hidden = unforeseenName(".vandl_sock.");
  if (ok && geteuid() == 0 && folder.length() + 1 + hidden.size() < sizeof(addr.sun_path)) {
    // As root, in a folder others may write: bound under a name nobody can
    // foresee, then put at its own name in one act (vd::putInPlace), so
    // that no plant made at any moment keeps it off.
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = dirfd >= 0 && bindAt(fd, (folder + "/" + hidden).c_str()) &&
         setOwnership(folder + "/" + hidden, mode, owner, group);
    if (ok) {
      placed = folder + "/" + hidden;
      std::string failed = putInPlace(dirfd, folder, hidden, name, "A Unix socket's path", nullptr);
      if (failed.empty()) {
        placed = path;
      } else {
        dprintfx(D_ALWAYS, "Unix socket %s not opened: %s.\n", path, failed.c_str());
        errno = EEXIST;
        ok = false;
      }
    }
    if (dirfd >= 0) ::close(dirfd);
  } else if (ok) {
    for (int tries = 0; tries < kPlantRetries; ++tries) {
      ok = clearSocketPath(path) && bindAt(fd, path);
      // Something was put at the path meanwhile: taken away again.
      if (ok || errno != EADDRINUSE) break;
    }
    if (ok) placed = path;
    ok = ok && setOwnership(path, mode, owner, group);
  }
  ok = ok && (type != SOCK_STREAM || ::listen(fd, 512) == 0);
  if (!ok) {
    int e = errno;
    ::close(fd);
    if (!placed.empty()) unlink(placed.c_str());
    errno = e;
    return nullptr;
  }
  if (type == SOCK_DGRAM) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  }
  return new FileDesc(fd);
}

}  // namespace vd
