// The queue daemon's child processes, on the library's Process:
// - TrackerProcess: a step's tracker program, as the job's owner;
// - VandlProcess: a program as the administrative user (the checkpoint
//   clean-up, the remote query);
// - MusterVandlProcess: an installation exit as the administrative user,
//   through "/bin/sh -c" with its path and arguments quoted, each one word;
// - UserProxyProcess: one run of the user proxy (user_proxy_process.h).
// Every lookup and allocation happens in prepare(), in the parent; the
// child only changes its identity and runs the program. A user the system
// does not know refuses the start before any fork.
#ifndef SCHEDD_SCHEDD_PROCESSES_H
#define SCHEDD_SCHEDD_PROCESSES_H

#include <string>

#include "schedd/user_proxy_process.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/proc/process.h"

class TrackerProcess : public Process {
 public:
  explicit TrackerProcess(const string& user) : user_(user.c_str()) {}
  int initialize() override;
  void exec_failure() override;
  const std::string& user() const { return user_; }

 protected:
  int prepare() override;
  // The identity change of the child: vd_linux_setpcred. Non-zero on
  // failure, with the error number in *error.
  virtual int takeIdentity(int* error);

 private:
  std::string user_;
};

class VandlProcess : public Process {
 public:
  VandlProcess() = default;
  int initialize() override;

 protected:
  int prepare() override;
  // As TrackerProcess::takeIdentity, for the administrative user.
  virtual int takeIdentity(int* error);

 private:
  std::string user_;
  bool note_failure_ = false;  // D_PCRED on: the child writes the DANGER line
};

class MusterVandlProcess : public VandlProcess {
 public:
  int execIt() override;
  // The command line for the shell: `path`, then each argument after the
  // first, every one as one single-quoted word.
  static std::string commandLine(const char* path, char* const* argv);

 protected:
  int prepare() override;

 private:
  std::string command_;
};

#endif
