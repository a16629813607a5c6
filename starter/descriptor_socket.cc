/*
 * Accepts connections on a unix domain socket, checks who the peer is, reads one four-byte command
 * and receives one open descriptor, which goes to the hand_on_ callback. enable opens the socket
 * and registers ready with the loop; ready turns the loop's void pointer back into the object and
 * calls serveOne. After a connection serveOne registers the socket again or, when accept failed,
 * calls enable with the remembered path, uid and gid. A null socket_ means that no listener is
 * open.
 */
#include "starter/descriptor_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/starter.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/euid_switch.h"

namespace {
const char* baseName() { return Starter::theStarter ? Starter::theStarter->baseName() : starterName; }
}  // namespace

DescriptorSocket::DescriptorSocket(std::function<void(int, int)> handOn, std::function<uid_t()> owner)
    : hand_on_(std::move(handOn)), owner_(std::move(owner)) {}

DescriptorSocket::~DescriptorSocket() {
  // The listener goes first, then its name in the file system. path_ is empty when enable was
  // never called, and then there is nothing to remove.
  delete socket_;
  if (!path_.empty()) ::unlink(path_.c_str());
}

int DescriptorSocket::enable(const std::string& path, uid_t uid, gid_t gid, string& error) {
  path_ = path;
  uid_ = uid;
  gid_ = gid;
  // The old listener is dropped before a new one is opened on the same path, and the pointer is
  // cleared so that a failed open cannot leave it dangling.
  delete socket_;
  socket_ = nullptr;
  {
    // The block limits effective uid 0 to the open itself; the error text and the registration
    // come after the switch has ended.
    vd::EuidSwitch root(0);
    socket_ = vd::openUnixSocket(path.c_str(), 0666, uid, gid, SOCK_STREAM);
  }
  if (!socket_ || socket_->fd() < 0) {
    int e = errno;
    dprintfToBuf(error, D_ALWAYS | D_NOHEADER | D_NLS, 1, 21,
                 "%s: Cannot establish unix domain listen socket for path, %s. errno=%d [%s]\n", baseName(),
                 path.c_str(), e, strerror(e));
    delete socket_;
    socket_ = nullptr;
    return 1;
  }
  socket_->register_fd(ready, this);
  return 0;
}

void DescriptorSocket::ready(void* arg) { static_cast<DescriptorSocket*>(arg)->serveOne(); }

bool DescriptorSocket::peerAllowed(int conn) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // With no callback, or while it still returns -1, no owner can match and only uid 0 is admitted.
  uid_t owner = owner_ ? owner_() : static_cast<uid_t>(-1);
  return cred.uid == 0 || (owner != static_cast<uid_t>(-1) && cred.uid == owner);
}

void DescriptorSocket::serveOne() {
  if (!socket_) return;
  int conn = accept4(socket_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s Accept on unix domain socket for path, %s, failed. errno=%d [%s]\n", Starter::step_id,
             path_.c_str(), e, strerror(e));
    delete socket_;
    socket_ = nullptr;
  } else {
    if (!peerAllowed(conn)) {
      dprintfx(D_ALWAYS | D_NLS, 28, 1, "%1$s: Filter prevented transaction from executing.\n", baseName());
    } else {
      int word = 0;
      ssize_t got = 0;
      // A stream socket may deliver the word in pieces: after a first read of 3 bytes the next one
      // asks for 1 byte at offset 3. End of input or an error leaves got below 4, which is logged
      // as unreadable.
      while (got < 4) {
        ssize_t r = ::read(conn, reinterpret_cast<char*>(&word) + got, static_cast<size_t>(4 - got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += r;
      }
      if (got == 4 && (word == kPassOpenSocket || word == kSpawnParallelTaskManager)) {
        receiveOpenSocket(conn, word);
      } else if (got == 4) {
        dprintfx(D_ALWAYS, "%s Invalid command (%d) read from unix domain socket for path, %s.\n", Starter::step_id,
                 word, path_.c_str());
      } else {
        dprintfx(D_ALWAYS, "%s Unable to read command from unix domain socket for path, %s.\n", Starter::step_id,
                 path_.c_str());
      }
    }
    ::close(conn);
  }
  if (socket_ && socket_->fd() >= 0) {
    socket_->register_fd(ready, this);
    return;
  }
  string error;
  if (enable(path_, uid_, gid_, error) != 0) {
    dprintfx(D_ALWAYS, "%s Unable to reestablished a unix domain socket for path, %s.\n", Starter::step_id,
             path_.c_str());
  }
}

void DescriptorSocket::receiveOpenSocket(int conn, int command) {
  dprintfx(D_ALWAYS, command == kPassOpenSocket ? "%s Received PassOpenSocket command.\n"
                                                : "%s Received SpawnParallelTaskManagerCmd command.\n",
           Starter::step_id);
  char data[32];
  // The non-zero filling keeps bytes that the peer did not send from passing the test for two
  // zeros.
  memset(data, 'a', sizeof data);
  struct iovec iov = {data, sizeof data};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r = recvmsg(conn, &msg, MSG_CMSG_CLOEXEC);
  if (r < 0) {
    int e = errno;
    dprintfx(D_ALWAYS, "%s receiveOpenSocket: Can't receive open fd. errno = %d [%s]\n", Starter::step_id, e,
             strerror(e));
    return;
  }
  // Every descriptor that arrived, whatever else is wrong.
  int fd = -1;
  bool valid = (msg.msg_flags & MSG_CTRUNC) == 0;
  int found = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
      valid = false;
      continue;
    }
    // Alignment padding can leave room for a second descriptor. On 64-bit Linux CMSG_SPACE(4) is
    // 24 and CMSG_LEN(0) is 16, so a cmsg_len of 24 gives n = 2. The first descriptor is kept for
    // the checks below and the others are closed at once, or they would stay open in the starter.
    size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int got;
      memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (fd < 0 && found == 0) {
        fd = got;
      } else {
        ::close(got);
      }
      ++found;
    }
    if (c->cmsg_len != CMSG_LEN(sizeof(int))) valid = false;
  }
  if (found != 1) valid = false;
  if (r < 2 || data[0] != 0 || data[1] != 0 || !valid || fd < 0) {
    dprintfx(D_ALWAYS, "%s receiveOpenSocket: error receiveing fd. Check data is invalid.\n", Starter::step_id);
    if (fd >= 0) ::close(fd);
    return;
  }
  dprintfx(D_STARTER, "%s receiveOpenSocket: Received fd %d\n", Starter::step_id, fd);
  // From this call on the callback owns fd, so it must not be closed here as well.
  if (hand_on_) {
    hand_on_(fd, command);
  } else {
    ::close(fd);
  }
}
