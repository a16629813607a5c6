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

struct Session {
  pid_t leader = -1;
  pid_t grandchild = -1;
};

// Forks a session leader that forks a grandchild (ignoring SIGTERM, in the
// leader's session) and tells its pid, then exits or stays.
Session startSession(bool leaderStays) {
  Session out;
  int fd[2];
  if (pipe(fd) != 0) return out;
  out.leader = fork();
  if (out.leader < 0) {
    close(fd[0]);
    close(fd[1]);
    return out;
  }
  if (out.leader == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) {
      signal(SIGTERM, SIG_IGN);
      for (;;) pause();
    }
    (void)!write(fd[1], &grandchild, sizeof grandchild);
    if (leaderStays) {
      for (;;) pause();
    }
    _exit(0);
  }
  if (read(fd[0], &out.grandchild, sizeof out.grandchild) != static_cast<ssize_t>(sizeof out.grandchild))
    out.grandchild = -1;
  close(fd[0]);
  close(fd[1]);
  return out;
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
  Session s = startSession(false);
  ASSERT_GT(s.grandchild, 0);
  long long since = startd::processStartTime(s.leader);
  int status = 0;
  ASSERT_EQ(waitpid(s.leader, &status, 0), s.leader);
  EXPECT_EQ(startd::sessionProcesses(s.leader, since < 0 ? 0 : since).size(), 1u);
  EXPECT_GE(startd::killLeftovers(s.leader, since < 0 ? 0 : since), 1);
  EXPECT_TRUE(gone(s.grandchild));
}

TEST(Leftovers, AnUnreapedStarterDoesNotShieldItsSession) {
  // The starter ended and nobody reaped it (not this daemon's child, or a
  // parent that never reaps): its zombie keeps its pid, and its session's
  // processes are still leftovers.
  Session s = startSession(false);
  ASSERT_GT(s.grandchild, 0);
  long long since = startd::processStartTime(s.leader);
  ASSERT_GT(since, 0);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(s.leader), &info, WEXITED | WNOWAIT), 0);
  EXPECT_GE(startd::killLeftovers(s.leader, since), 1);
  EXPECT_TRUE(gone(s.grandchild));
  ASSERT_EQ(waitpid(s.leader, nullptr, 0), s.leader);
}

TEST(Leftovers, NothingIsKilledWhileTheSessionIdIsALivePid) {
  Session s = startSession(true);
  ASSERT_GT(s.grandchild, 0);
  EXPECT_EQ(startd::killLeftovers(s.leader, 0), 0);
  EXPECT_EQ(kill(s.grandchild, 0), 0);
  kill(s.grandchild, SIGKILL);
  kill(s.leader, SIGKILL);
  waitpid(s.leader, nullptr, 0);
}

TEST(Leftovers, StartTimeOfAMissingProcess) { EXPECT_EQ(startd::processStartTime(0x7ffffff0), -1); }

}  // namespace
