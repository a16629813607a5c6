// Identity tests' set-up: a configuration of two machines on loopback
// addresses (node1 127.0.0.11, node2 127.0.0.12), the private munged, the
// test users, and helpers for sockets and for running part of a test
// as another user in a child process.
#ifndef VDAPI_TESTS_AUTH_AUTH_TEST_SUPPORT_H
#define VDAPI_TESTS_AUTH_AUTH_TEST_SUPPORT_H

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/munge_daemon.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/auth/peer_auth.h"
#include "vdapi/config/configuration.h"
#include "vdapi/tests/config/config_test_support.h"

namespace vd_test {

inline const char kNode1[] = "127.0.0.11";
inline const char kNode2[] = "127.0.0.12";
inline const char kOutsider[] = "127.0.0.13";  // in no hosts file line

class AuthTest : public ConfigDir {
 protected:
  void SetUp() override {
    ConfigDir::SetUp();
    VD_REQUIRE_FIXTURE(ensureTestUsers());
    VD_REQUIRE_FIXTURE(sharedMunge());
    std::string admin = "node1: type = machine\nnode2: type = machine\n";
    ASSERT_EQ(config(configFor(admin, "VANDL_ADMIN = " + testUser(1).name + "\n").c_str(), 0), 0);
    vd::installPeerAuthentication();
  }
  void TearDown() override {
    vd::setCentralManagerName("");
    ConfigDir::TearDown();
  }
};

// A TCP socket listening on `address`; *port gets its port. -1 on failure.
inline int listenTcp(const char* address, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, address, &sa.sin_addr);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

// A TCP connection from `from` to `to`:`port`; -1 on failure.
inline int connectTcp(const char* from, const char* to, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, from, &sa.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, to, &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un sa = {};
  sa.sun_family = AF_UNIX;
  strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  return sa;
}

// A Unix stream socket listening at `path`, open to all.
inline int listenUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = unixAddress(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  chmod(path.c_str(), 0666);
  return fd;
}

inline int connectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa = unixAddress(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Runs `body` in a child process as `user`; the child's exit status is
// body's result (0-255), 255 when it could not take the identity.
// Returns a pid for waitChild.
inline pid_t startAs(const TestUser& user, const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(255);
  _exit(body() & 0xFF);
}

// The exit status of child `pid`; -1 when it did not exit normally.
inline int waitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vd_test

#endif
