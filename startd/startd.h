// Startd: the machine daemon, one per machine. A VdNetProcess driven by
// NetProcess::main: initialize fills the command table; config reads the
// configuration, checks the directories and opens the step store;
// startThreads opens the TCP listener (STARTD_STREAM_PORT) and the Unix
// listener <COMM>/.vandl_startd_sun for the starters. SIGTERM closes the
// listeners and the store and ends the daemon with 0, leaving the starters
// running; SIGHUP reads the configuration again.
#ifndef STARTD_STARTD_H
#define STARTD_STARTD_H

#include <memory>
#include <string>

#include "startd/command_line.h"
#include "startd/step_manager.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"

namespace startd {

class Startd : public VdNetProcess {
 public:
  explicit Startd(const StartdOptions& options);
  ~Startd() override;

  const char* myName() override;
  const char* myDebugName() override { return "startd_debug"; }
  int netprocessStreamPort() override { return stream_port_; }
  const char* netprocessUnixPath() override { return unix_path_.c_str(); }

  void initCommandTable() override;
  // 0 to go on; 1 after a logged failure (bad configuration, directories,
  // store).
  int config() override;
  void startThreads() override;
  void handleSigterm() override;
  void handleSighup() override;

  StepManager& steps() { return steps_; }

 private:
  // "" or why the daemon cannot run with this configuration.
  std::string readSettings(ManagerSettings& out);

  StartdOptions options_;
  StepManager steps_;
  int stream_port_ = 9611;
  std::string unix_path_;
  std::unique_ptr<InetListenInfo> tcp_;
  std::unique_ptr<UnixListenInfo> unix_;
};

}  // namespace startd

#endif
