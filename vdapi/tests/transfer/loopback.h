// Two ends of a real TCP connection on 127.0.0.1 (an ephemeral port), each
// a FileDesc with a record stream on it, for the file transfer tests.
#ifndef VDAPI_TESTS_TRANSFER_LOOPBACK_H
#define VDAPI_TESTS_TRANSFER_LOOPBACK_H

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace vd_test {

struct Loopback {
  // `smallBuffers`: both sockets get small kernel buffers, so that a
  // sender of a few megabytes is sure to block until the receiver reads.
  explicit Loopback(bool smallBuffers = false) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (smallBuffers) shrink(client);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    if (smallBuffers) shrink(server);
    ::close(listener);
    a_fd.reset(new FileDesc(client));
    b_fd.reset(new FileDesc(server));
    a.reset(new VdStream(a_fd.get()));
    b.reset(new VdStream(b_fd.get()));
  }
  static void shrink(int fd) {
    int size = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  // Closes end a at once (its stream first), as a peer that goes away.
  void closeA() {
    a.reset();
    a_fd.reset();
  }
  std::unique_ptr<FileDesc> a_fd, b_fd;
  std::unique_ptr<VdStream> a, b;
};

}  // namespace vd_test

#endif
