// The command objects of the job control commands (vdcancel, vdhold,
// vdprio, vdfavoruser, vdfavorjob). Constructing one makes the process
// object (ApiProcess::theApiProcess), which may throw a VdError*. Each
// sends one parameter record to the central manager, or to another
// cluster, and answers:
//   1  sent (the central manager took the request),
//   -1 refused for lack of authority,
//   anything else: not sent (vd_error(NULL, 1) tells why).
#ifndef VDAPI_CLIENT_JOB_COMMAND_H
#define VDAPI_CLIENT_JOB_COMMAND_H

#include "common/vector.h"
#include "vdapi/base/vd_string.h"

class ApiProcess;
class CmdParms;
class Element;

class VdJobCommand {
 public:
  virtual ~VdJobCommand() = default;
  VdJobCommand(const VdJobCommand&) = delete;
  VdJobCommand& operator=(const VdJobCommand&) = delete;

  ApiProcess* process() const { return process_; }
  // 0 with a configuration in use, -1 without.
  int verifyConfig();

  // Signs `parms` (the caller keeps it) and sends it to `daemon` (2: the
  // central manager) on `host` (null: the one in use). 1 / -1 / 0 as above.
  int sendTransaction(CmdParms* parms, int daemon, const char* host = nullptr);
  // The same for cluster `cluster` over the remote command road; the
  // answer's texts are kept for vd_error. 1 / -1 / 0. The local cluster's
  // own name (isThisMyLocalCluster) goes to this cluster's central manager
  // as sendTransaction(parms, 2).
  int sendRemoteCommand(CmdParms* parms, const char* cluster);

  // The command code of the request.
  virtual int command() const = 0;

 protected:
  explicit VdJobCommand(const char* program);
  // Sends `body` as request `code` to `daemon` on `host` and reads the
  // answer word: 1 / -1 / 0 as above.
  int sendRequest(int code, Element* body, int daemon, const char* host);

 private:
  string program_;
  ApiProcess* process_;
};

class VdCancelCommand : public VdJobCommand {
 public:
  explicit VdCancelCommand(const char* program) : VdJobCommand(program) {}
  int command() const override;
  using VdJobCommand::sendTransaction;
  // The forced cancel (vdcancel -f): asks this cluster's central manager
  // to take every step off the machines `hosts`, which went down
  // (FlushMachines, 169). 1 done, -1 refused for lack of authority, 0 not
  // sent.
  int sendTransaction(Vector<string>& hosts);
};

class VdHoldCommand : public VdJobCommand {
 public:
  explicit VdHoldCommand(const char* program) : VdJobCommand(program) {}
  int command() const override;
};

class VdPrioCommand : public VdJobCommand {
 public:
  explicit VdPrioCommand(const char* program) : VdJobCommand(program) {}
  int command() const override;
};

class VdFavoruserCommand : public VdJobCommand {
 public:
  explicit VdFavoruserCommand(const char* program) : VdJobCommand(program) {}
  int command() const override;
};

class VdFavorjobCommand : public VdJobCommand {
 public:
  explicit VdFavorjobCommand(const char* program) : VdJobCommand(program) {}
  int command() const override;
};

#endif
