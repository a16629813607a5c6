// The stop points of the hand-over conversations, in forked children of
// the test: the named point stops the process once, the restarted one
// runs through, and any other point or a bad setting changes nothing.
#include "schedd/stop_points.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_cluster.h"

namespace {

using vd_schedd::stop_point::kRecvStored;
using vd_schedd::stop_point::kSendFinalAckRead;

constexpr int kRanThrough = 7;

// A child that reads `setting` as its VANDL_STOP_AT and passes `point`,
// then exits with kRanThrough.
pid_t passPoint(const std::string& setting, const char* point) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VANDL_STOP_AT", setting.c_str(), 1);
    vd_schedd::readStopPoint();
    vd_schedd::stopAt(point);
    _exit(kRanThrough);
  }
  return pid;
}

int exitOf(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StopPoints, TheNamedPointStopsOnceAndTheRestartRunsThrough) {
  vd_test::TempDir dir;
  std::string marker = dir.file("stopped");
  std::string setting = std::string(kRecvStored) + ":" + marker;
  pid_t first = passPoint(setting, kRecvStored);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(vd_test::waitStopped(first, 60)) << "the daemon stops at its point";
  struct stat st;
  EXPECT_EQ(stat(marker.c_str(), &st), 0) << "the marker is made before the stop";
  kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The restart with the same setting finds the marker and runs through.
  EXPECT_EQ(exitOf(passPoint(setting, kRecvStored)), kRanThrough);
}

TEST(StopPoints, OtherPointsAndBadSettingsChangeNothing) {
  vd_test::TempDir dir;
  std::string marker = dir.file("stopped");
  struct Case {
    std::string setting;
    const char* point;
  };
  const Case kCases[] = {
      {std::string(kRecvStored) + ":" + marker, kSendFinalAckRead},  // another point
      {"no.such.point:" + marker, kRecvStored},                      // an unknown point
      {std::string(kRecvStored), kRecvStored},                       // no file
      {std::string(kRecvStored) + ":", kRecvStored},                 // an empty file
      {"", kRecvStored},                                             // not set
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(exitOf(passPoint(c.setting, c.point)), kRanThrough);
  }
  struct stat st;
  EXPECT_NE(stat(marker.c_str(), &st), 0);
  EXPECT_TRUE(vd_schedd::isStopPoint(kSendFinalAckRead));
  EXPECT_FALSE(vd_schedd::isStopPoint("137.send"));
}

}  // namespace
