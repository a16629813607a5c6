// test_parallel_env: a small parallel environment for the end-to-end
// tests, run as the master task of a parallel step. It starts the step's
// tasks the way a parallel environment does: for each machine's COMM
// folder it finds the step's starter's descriptor socket
// (.<pid>_pos_sun), passes one end of a socket pair with
// SpawnParallelTaskManagerCmd (130) and asks for `command`; the task then
// runs with that descriptor as its standard input, output and error, and
// what it prints is copied to this program's standard output.
//
//   test_parallel_env command comm-dir...
//
// On the master task's own machine the socket is the one of VANDL_PID (the
// starter that runs this program); elsewhere the one socket the folder
// holds; a folder without one yet is looked at again for up to a minute.
// Exit 0 when every task was started and its output came to its
// end; 1 otherwise, with the reason on standard error.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr int kSpawnParallelTaskManager = 130;

bool readAll(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool writeAll(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = write(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One XDR record (all its fragments), as the starter's record stream
// writes it.
bool readRecord(int fd, std::string& record) {
  record.clear();
  for (;;) {
    uint32_t mark = 0;
    if (!readAll(fd, &mark, 4)) return false;
    mark = ntohl(mark);
    std::string part(mark & 0x7FFFFFFFu, '\0');
    if (!part.empty() && !readAll(fd, part.data(), part.size())) return false;
    record += part;
    if (mark & 0x80000000u) return true;
  }
}

bool readIntRecord(int fd, int& value) {
  std::string record;
  if (!readRecord(fd, record) || record.size() < 4) return false;
  uint32_t v = 0;
  memcpy(&v, record.data(), 4);
  value = static_cast<int>(ntohl(v));
  return true;
}

// One record holding one XDR string.
bool writeStringRecord(int fd, const std::string& text) {
  std::string body(4, '\0');
  uint32_t len = htonl(static_cast<uint32_t>(text.size()));
  memcpy(body.data(), &len, 4);
  body += text;
  body.append((4 - text.size() % 4) % 4, '\0');
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  return writeAll(fd, &mark, 4) && writeAll(fd, body.data(), body.size());
}

// The descriptor socket of the step's starter in `comm`.
std::string socketIn(const std::string& comm) {
  const char* own_comm = getenv("VANDL_COMM_DIR");
  const char* own_pid = getenv("VANDL_PID");
  if (own_comm && own_pid && comm == own_comm) return comm + "/." + own_pid + "_pos_sun";
  std::vector<std::string> found;
  if (DIR* d = opendir(comm.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 9 && n[0] == '.' && n.compare(n.size() - 8, 8, "_pos_sun") == 0) found.push_back(n);
    }
    closedir(d);
  }
  if (found.size() != 1) return "";
  return comm + "/" + found[0];
}

// Passes one end of a socket pair to the starter at `path`; the other end,
// or with `why` -1 when nothing listens there yet, -2 when the exchange
// failed.
int spawnTask(const std::string& path, const std::string& command, std::string& why) {
  int conn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    why = "the socket path is too long: " + path;
    return -2;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (conn < 0 || connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    why = "cannot connect to " + path + ": " + strerror(errno);
    if (conn >= 0) close(conn);
    return -1;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    why = std::string("socketpair: ") + strerror(errno);
    close(conn);
    return -2;
  }
  int word = kSpawnParallelTaskManager;
  char check[2] = {0, 0};
  iovec iov = {check, sizeof check};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
  bool sent = writeAll(conn, &word, sizeof word) && sendmsg(conn, &msg, 0) == static_cast<ssize_t>(sizeof check);
  close(conn);
  close(pair[1]);
  if (!sent) {
    why = "cannot pass the descriptor to " + path + ": " + strerror(errno);
    close(pair[0]);
    return -2;
  }
  int first = -1, answer = -1;
  if (!readIntRecord(pair[0], first) || first != 0) {
    why = "no opening 0 from " + path;
  } else if (!writeStringRecord(pair[0], command)) {
    why = "cannot send the command to " + path;
  } else if (!readIntRecord(pair[0], answer) || answer != 0) {
    why = "the starter at " + path + " answered " + std::to_string(answer);
  } else {
    return pair[0];
  }
  close(pair[0]);
  return -2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "Usage: test_parallel_env command comm-dir...\n");
    return 1;
  }
  std::string command = argv[1];
  std::vector<int> tasks;
  for (int i = 2; i < argc; ++i) {
    // Another machine's starter may still be setting up: ask again for a
    // bounded while.
    std::string why;
    int fd = -1;
    for (int attempt = 0; attempt < 300 && fd == -1; ++attempt) {
      if (attempt > 0) usleep(200 * 1000);
      std::string path = socketIn(argv[i]);
      if (path.empty()) {
        why = std::string("no single descriptor socket in ") + argv[i];
        continue;
      }
      fd = spawnTask(path, command, why);
    }
    if (fd < 0) {
      fprintf(stderr, "test_parallel_env: %s\n", why.c_str());
      return 1;
    }
    tasks.push_back(fd);
  }
  // Every task runs now; copy what each prints until it ends.
  for (int fd : tasks) {
    char buf[4096];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0 || (r < 0 && errno == EINTR))
      if (r > 0) fwrite(buf, 1, static_cast<size_t>(r), stdout);
    close(fd);
  }
  fflush(stdout);
  return 0;
}
