// A step's process limits applied by an unprivileged process: one that may
// not raise its hard values, as the starter's child is where root lacks
// CAP_SYS_RESOURCE.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/test_users.h"
#include "vdapi/model/step_limits.h"
#include "vdapi/proc/limits.h"

namespace {

struct Outcome {
  int rc = -2;
  long long cur = -2;
  long long max = -2;
  std::string error;
};

long long shown(rlim64_t v) { return v == RLIM64_INFINITY ? -1 : static_cast<long long>(v); }

// In a child: the core limit set to `start` (soft and hard), the identity
// of the first test user taken, then the step's values applied.
Outcome applyAsUser(rlim64_t start, long long soft, long long hard) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    struct rlimit64 l = {start, start};
    const vd_test::TestUser& u = vd_test::testUser(0);
    if (vd_linux_setrlimit64(RLIMIT_CORE, &l) != 0 || setresgid(u.gid, u.gid, u.gid) != 0 ||
        setresuid(u.uid, u.uid, u.uid) != 0)
      _exit(2);
    ProcessLimit limit;
    limit.setName("core");
    limit.setValues(soft, hard);
    string error;
    int rc = limit.set("node1.1.0", "starter", error);
    struct rlimit64 now = {};
    vd_linux_getrlimit64(RLIMIT_CORE, &now);
    std::string line = std::to_string(rc) + " " + std::to_string(shown(now.rlim_cur)) + " " +
                       std::to_string(shown(now.rlim_max)) + " " + error.c_str();
    ssize_t n = write(fds[1], line.data(), line.size());
    _exit(n == static_cast<ssize_t>(line.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return o;
  int used = 0;
  if (sscanf(text.c_str(), "%d %lld %lld %n", &o.rc, &o.cur, &o.max, &used) >= 3) o.error = text.substr(used);
  return o;
}

using ProcessLimitTest = vd_test::TestUsersTest;

TEST_F(ProcessLimitTest, NoValueKeepsTheHardLimitInPlaceAndAnAskedValueAboveItIsRefused) {
  struct Case {
    rlim64_t start;
    long long soft, hard;
    int rc;
    long long cur, max;
  };
  const Case cases[] = {
      // No value of the step's own: what the process has stays.
      {0, -1, -1, 0, 0, 0},
      {4096, -1, -1, 0, 4096, 4096},
      {4096, 1024, -1, 0, 1024, 4096},
      {4096, 8192, -1, 0, 4096, 4096},
      // Values within the hard limit are set; a hard value above it is
      // the step's own request and is refused.
      {4096, 1024, 2048, 0, 1024, 2048},
      {4096, -1, 2048, 0, 2048, 2048},
      {4096, -1, 8192, -1, 4096, 4096},
      {0, 1024, 1024, -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + " soft " + std::to_string(c.soft) + " hard " +
                 std::to_string(c.hard));
    Outcome o = applyAsUser(c.start, c.soft, c.hard);
    EXPECT_EQ(o.rc, c.rc) << o.error;
    EXPECT_EQ(o.cur, c.cur);
    EXPECT_EQ(o.max, c.max);
    if (c.rc != 0) {
      EXPECT_NE(o.error.find("node1.1.0: setrlimit64(core) failed"), std::string::npos) << o.error;
    }
  }
}

}  // namespace
