// Vandl_negotiator: the central manager. It collects what the machine
// daemons (170, 171) and the queue daemons (19, 24) report into one
// record per machine and answers the machine, cluster, class and Sky
// Loom queries, the master's active-schedd list and its log switches.
// The messages, sender rules and keys: docs/central-manager.md.
#ifndef NEGOTIATOR_NEGOTIATOR_H
#define NEGOTIATOR_NEGOTIATOR_H

#include <atomic>
#include <string>

#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/vd_net_process.h"

class Negotiator : public VdNetProcess {
 public:
  Negotiator();
  ~Negotiator() override;

  // The command line: -f, -c <COMM>, -C <core dir>, -v. 0 to go on; else
  // the exit status (0 after -v, 1 after a usage error).
  int parseCommandLine(int argc, char** argv);
  bool foreground() const { return foreground_; }

  const char* myName() override;
  const char* myDebugName() override { return "negotiator_debug"; }
  int netprocessStreamPort() override;

  void initCommandTable() override;
  int config() override;
  void startThreads() override;
  void handleSighup() override;
  void handleSigterm() override;
  void handleSigint() override;

  // The listener's port (after startThreads).
  int listenPort() const { return listener_.port(); }

 private:
  // Reads the log keys and the model; false on a fault that stops start-up.
  bool readSettings(bool startup);
  // Opens <SPOOL>/negotiator.db and reads what it keeps; false (logged
  // and on standard error) when it cannot be opened.
  bool openStateFile();
  void shutdownInBackground();
  void sendCmNotify();

  bool foreground_ = false;
  std::string comm_;
  InetListenInfo listener_;
  std::atomic<bool> stopping_{false};
};

#endif
