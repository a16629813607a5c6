// A starter's leftovers: processes of its session that started after it
// are killed, a grandchild ignoring SIGTERM included, also while the
// starter's unreaped zombie holds the session's id; nothing is killed
// while a live process holds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "startd/leftovers.h"

namespace {

// Forks a session leader that forks a grandchild (ignoring SIGTERM, in the
// leader's session) and writes its pid to `fd`, then exits or stays.
pid_t startSession(int fd, bool leaderStays) {
  pid_t leader = fork();
  if (leader == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
    (void)!write(fd, &grandchild, sizeof grandchild);
    if (leaderStays) {
      for (;;) pause();
    }
    _exit(0);
  }
  return leader;
}

bool gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (kill(pid, 0) != 0) return true;
    // A zombie of ours still answers kill(0): reap it.
    waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Leftovers, SessionProcessesAfterTheStarterAreKilled) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t leader = startSession(p[1], false);
  pid_t grandchild = 0;
  ASSERT_EQ(read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  long long since = startd::processStartTime(leader);
  int status = 0;
  ASSERT_EQ(waitpid(leader, &status, 0), leader);
  EXPECT_EQ(startd::sessionProcesses(leader, since < 0 ? 0 : since).size(), 1u);
  EXPECT_GE(startd::killLeftovers(leader, since < 0 ? 0 : since), 1);
  EXPECT_TRUE(gone(grandchild));
  close(p[0]);
  close(p[1]);
}

TEST(Leftovers, AnUnreapedStarterDoesNotShieldItsSession) {
  // The starter ended and nobody reaped it (not this daemon's child, or a
  // parent that never reaps): its zombie keeps its pid, and its session's
  // processes are still leftovers.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t leader = startSession(p[1], false);
  pid_t grandchild = 0;
  ASSERT_EQ(read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  long long since = startd::processStartTime(leader);
  ASSERT_GT(since, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);
  EXPECT_GE(startd::killLeftovers(leader, since), 1);
  EXPECT_TRUE(gone(grandchild));
  ASSERT_EQ(waitpid(leader, nullptr, 0), leader);
  close(p[0]);
  close(p[1]);
}

TEST(Leftovers, NothingIsKilledWhileTheSessionIdIsALivePid) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t leader = startSession(p[1], true);
  pid_t grandchild = 0;
  ASSERT_EQ(read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_EQ(startd::killLeftovers(leader, 0), 0);
  EXPECT_EQ(kill(grandchild, 0), 0);
  kill(grandchild, SIGKILL);
  kill(leader, SIGKILL);
  waitpid(leader, nullptr, 0);
  close(p[0]);
  close(p[1]);
}

TEST(Leftovers, StartTimeOfAMissingProcess) { EXPECT_EQ(startd::processStartTime(0x7ffffff0), -1); }

}  // namespace
