// A vdpeer process in a test: started as machine i of a test cluster, fed
// commands on its standard input, its JSON lines read from a file
// (docs/vdpeer.md). The cluster stops it at the end of the test.
#ifndef TESTS_SUPPORT_VDPEER_PROCESS_H
#define TESTS_SUPPORT_VDPEER_PROCESS_H

#include <string>
#include <vector>

#include "tests/support/test_cluster.h"

namespace vd_test {

// "\"key\":value" and "\"key\":\"text\"", fragments of a JSON line.
std::string jsonField(const std::string& key, long long value);
std::string jsonField(const std::string& key, const std::string& text);

class VdPeerProcess {
 public:
  // Starts vdpeer as machine `machine` with `args` (--user NAME,
  // --verbose) and waits for its ready line. A failure is a test failure
  // (ok() false).
  VdPeerProcess(TestCluster& cluster, int machine, const std::vector<std::string>& args = {});
  ~VdPeerProcess();
  VdPeerProcess(const VdPeerProcess&) = delete;
  VdPeerProcess& operator=(const VdPeerProcess&) = delete;

  bool ok() const { return program_ != nullptr && ready_; }
  ClusterProgram* program() const { return program_; }
  const std::string& jsonFile() const { return json_; }

  // Writes one command and waits up to `seconds` for its result line.
  // "" when it succeeded, else its error (or what was waited for).
  std::string command(const std::string& line, double seconds = 30);
  // Waits up to `seconds` for the `nth` line (from 1) holding every
  // fragment. The line, or "" with *why (may be null) saying what was
  // waited for and what came.
  std::string waitLine(const std::vector<std::string>& fragments, double seconds = 20, int nth = 1,
                       std::string* why = nullptr) const;
  // The lines holding every fragment, so far.
  std::vector<std::string> linesWith(const std::vector<std::string>& fragments) const;
  std::vector<std::string> lines() const;

 private:
  ClusterProgram* program_ = nullptr;
  std::string json_;
  int input_ = -1;
  int seq_ = 0;
  bool ready_ = false;
};

}  // namespace vd_test

#endif
