#include "tests/support/test_users.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "vdapi/base/users.h"

extern char** environ;

namespace vd_test {
namespace {

constexpr const char* kNames[kTestUsers] = {"vdtest1", "vdtest2"};
constexpr const char* kLockFile = "/tmp/vd_test_users.lock";
constexpr const char* kAdminAccount = "vandl";

TestUser g_users[kTestUsers];

bool lookUp(const char* name, TestUser* out) {
  char* buf = nullptr;
  struct passwd pw;
  bool found = getpwnam_vd(name, &pw, &buf, 0) == 0;
  if (found) {
    out->name = name;
    out->uid = pw.pw_uid;
    out->gid = pw.pw_gid;
  }
  free(buf);
  return found;
}

// useradd without a shell in between; returns its wait status, -1 when it
// could not be started.
int runUseradd(const char* name, bool system = false) {
  const char* argv[] = {"useradd", system ? "-r" : "-M", "-U", "-d", "/nonexistent", "-s", "/bin/sh", name, nullptr};
  pid_t pid;
  const char* path = access("/usr/sbin/useradd", X_OK) == 0 ? "/usr/sbin/useradd" : "/sbin/useradd";
  if (posix_spawn(&pid, path, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

std::string create() {
  if (geteuid() != 0) return "not running as root: the test users cannot be created";
  int lock = open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock < 0) return std::string("cannot open ") + kLockFile + ": " + strerror(errno);
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      return std::string("cannot lock ") + kLockFile + ": " + strerror(errno);
    }
  }
  std::string reason;
  for (int i = 0; i < kTestUsers && reason.empty(); ++i) {
    if (lookUp(kNames[i], &g_users[i])) continue;
    int status = runUseradd(kNames[i]);
    if (status != 0 || !lookUp(kNames[i], &g_users[i]))
      reason = std::string("useradd ") + kNames[i] + " failed (status " + std::to_string(status) + ")";
  }
  // The administrative account the configuration names by default, as an
  // installed cluster has it; without it every program logs its absence.
  TestUser admin;
  if (reason.empty() && !lookUp(kAdminAccount, &admin)) {
    int status = runUseradd(kAdminAccount, true);
    if (status != 0 || !lookUp(kAdminAccount, &admin))
      reason = std::string("useradd ") + kAdminAccount + " failed (status " + std::to_string(status) + ")";
  }
  flock(lock, LOCK_UN);
  close(lock);
  return reason;
}

}  // namespace

std::string ensureTestUsers() {
  static std::once_flag once;
  static std::string reason;
  std::call_once(once, [] { reason = create(); });
  return reason;
}

const TestUser& testUser(int i) { return g_users[i]; }

std::string placeForAnyUser(const std::string& file, const std::string& dir) {
  std::string placed = dir + file.substr(file.rfind('/'));
  // Threads of one test place the same program at once. The file appears
  // under its name only whole (a hard link, or a rename of a copy), and a
  // copy's descriptors are closed on exec: a child forked while a copy
  // was written would otherwise keep it open for writing, and every exec
  // of it would fail with ETXTBSY.
  static std::mutex placing;
  std::lock_guard<std::mutex> hold(placing);
  if (access(placed.c_str(), X_OK) == 0) return placed;
  std::error_code failed;
  std::filesystem::create_directories(dir, failed);
  chmod(dir.c_str(), 0755);
  // A hard link costs nothing and is the same file; only across file
  // systems is the file copied.
  if (::link(file.c_str(), placed.c_str()) == 0) return placed;
  const std::string part = placed + ".part." + std::to_string(getpid());
  int from = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int to = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  bool whole = from >= 0 && to >= 0;
  char buffer[1 << 16];
  for (ssize_t n; whole && (n = read(from, buffer, sizeof buffer)) != 0;) {
    whole = n > 0 && write(to, buffer, static_cast<size_t>(n)) == n;
  }
  if (to >= 0) {
    whole = fchmod(to, 0755) == 0 && whole;
    whole = close(to) == 0 && whole;
  }
  if (from >= 0) close(from);
  if (!whole || rename(part.c_str(), placed.c_str()) != 0) {
    unlink(part.c_str());
    ADD_FAILURE() << "cannot copy " << file << " into " << dir;
  }
  return placed;
}

std::string copyForAnyUser(const std::string& program, const std::string& dir) {
  std::string copy = placeForAnyUser(program, dir);
  // The sanitized build's programs find the core library beside them.
  if (*VD_TEST_CORE_LIBRARY) placeForAnyUser(VD_TEST_CORE_LIBRARY, dir);
  return copy;
}

}  // namespace vd_test
