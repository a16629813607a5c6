// ControlCommand: the administrator's control request (start, stop,
// drain, resume, purge ...) to the master of one machine, as a CtlParms
// record under Control (71) to the master's stream port. Constructing it
// makes the process object (may throw a VdError*).
#ifndef VDAPI_CLIENT_CONTROL_COMMAND_H
#define VDAPI_CLIENT_CONTROL_COMMAND_H

#include "vdapi/base/vd_string.h"

class CtlParms;

class ControlCommand {
 public:
  explicit ControlCommand(const char* program);

  // Signs `parms` (the caller keeps it) and sends it to the master on
  // `host` (null: this machine). The master's answer (1 done); -1 when no
  // answer came (vd_error(NULL, 1) tells why).
  int sendTransaction(CtlParms* parms, const char* host);

 private:
  string program_;
};

#endif
