// The client side of the starter's descriptor socket, for its tests and
// the parallel environment's stand-in: connect, write the command word,
// pass one descriptor with the check data.
#ifndef STARTER_TESTS_PASS_DESCRIPTOR_H
#define STARTER_TESTS_PASS_DESCRIPTOR_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vd_test {

// A connection to the Unix socket at `path`, or -1.
inline int connectTo(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `data` on `conn` with `passed` as the one descriptor (none for
// -1). False when sendmsg fails.
inline bool sendWithDescriptor(int conn, const std::string& data, int passed) {
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (passed >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed, sizeof(int));
  }
  return sendmsg(conn, &msg, 0) >= 0;
}

// Writes the command `word` (host order), then the check data (two zero
// bytes) with `passed`. False when a write fails.
inline bool passDescriptor(int conn, int word, int passed) {
  return ::write(conn, &word, 4) == 4 && sendWithDescriptor(conn, std::string("\0\0", 2), passed);
}

}  // namespace vd_test

#endif
