// A private cluster directory for one starter at a time: Vandl_config with
// COMM, SPOOL, the starter log, a hosts file naming node1 at 127.31.0.1,
// a mail program that captures every mail into the directory, and a short
// TIMER_SCALE so the starter's retries take milliseconds. The real
// Vandl_starter runs as a child with the command line its machine daemon
// gives it; the test waits for it with a deadline.
#ifndef STARTER_TESTS_STARTER_FIXTURE_H
#define STARTER_TESTS_STARTER_FIXTURE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

class Job;
namespace vd {
class OutboundConnection;
}

namespace vd_test {

class StarterCluster : public ::testing::Test {
 public:
  // A job of one step, node1.45.0, for this machine: a step of job type
  // `mode` with `taskCount` task instances here and node1's Status in
  // state 1.
  static Job* makeJob(int mode = 0, int taskCount = 1, const std::string& stepId = "node1.45.0");

 protected:
  void SetUp() override;
  void TearDown() override;

  // Config text beyond the defaults (appended).
  void writeConfig(const std::string& extra = "");

  // Starts the starter with `args` (argv[0] is the program's path).
  pid_t start(const std::vector<std::string>& args);
  // Waits up to `seconds` for `pid` to end; its exit code, -1 on a time-out
  // (the test fails then, naming what it waited for), 128 + n for a signal.
  int waitExit(pid_t pid, int seconds = 30);
  // The starter's log (STARTER_LOG.<pid>), "" when there is none.
  std::string logOf(pid_t pid) const;
  std::string logPath(pid_t pid) const;
  // Waits up to `seconds` until the log of `pid` contains `text`.
  bool waitLog(pid_t pid, const std::string& text, int seconds = 20) const;
  // What the starter wrote on standard output and error.
  std::string stdoutText() const { return TempDir::read(dir_.file("stdout")); }
  // The captured mails, one file each.
  std::vector<std::string> mails() const;

  // A proven connection to the machine daemon socket of the starter
  // `pid` (<COMM>/.<pid>_startd_sun), null with the reason in *why.
  std::unique_ptr<vd::OutboundConnection> connectStarter(pid_t pid, std::string* why);
  std::string starterSocket(pid_t pid) const { return comm_ + "/." + std::to_string(pid) + "_startd_sun"; }
  // Waits until the starter's socket exists.
  bool waitSocket(pid_t pid, int seconds = 20) const;

  // The machine daemon's Unix path.
  std::string startdPath() const { return comm_ + "/.vandl_startd_sun"; }

  TempDir dir_;
  std::string comm_;
  std::string spool_;
  std::string config_;
  std::string program_;
};

}  // namespace vd_test

#endif
