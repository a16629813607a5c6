// ControlCommand: the administrator's control request (stop, drain,
// resume, purge ...) to the master or the queue daemon of one machine, as
// a CtlParms record under code 71 (Control at the master, Purge at the
// queue daemon). Constructing it makes the process object (may throw a
// VdError*).
#ifndef VDAPI_CLIENT_CONTROL_COMMAND_H
#define VDAPI_CLIENT_CONTROL_COMMAND_H

#include "vdapi/base/vd_string.h"

class CtlParms;

class ControlCommand {
 public:
  // The receivers of sendTransaction(parms, daemon, host).
  enum Daemon { kQueueDaemon = 1, kMaster = 3 };

  explicit ControlCommand(const char* program);

  // Signs `parms` (the caller keeps it) and sends it to the master on
  // `host` (null: this machine). The master's answer (0 accepted, -1
  // refused); -1 also when no answer came (vd_error(NULL, 1) tells why).
  int sendTransaction(CtlParms* parms, const char* host);

  // Sends `parms` to `daemon` on `host` (null: this machine). Non-zero
  // only for the answer that means done: 0 from a master (accepted), 1
  // from a queue daemon (purged). A refusal because the sender is no
  // administrator (-1 from a master, -3 from a queue daemon) also sets the
  // status word to -3; any other answer, or none, gives 0.
  int sendTransaction(CtlParms* parms, int daemon, const char* host);

  // The status word of the last request: 0, or -3 after a refusal.
  int status() const { return status_; }
  void clearStatus() { status_ = 0; }

  // 0 when this user may send control requests; -1 no configuration; -2
  // VANDL_ADMIN is empty; -3 the real uid is not 0 and its user is not
  // one of VANDL_ADMIN.
  int verifyConfig();

  // 1 when every class word of `parms` names a class stanza; each unknown
  // one is printed on a line of its own and the answer is 0. -1 without a
  // configuration, -2 for an empty list. `flag` and `host` are kept for
  // the callers' form; the classes are this configuration's.
  int verifyClasses(CtlParms* parms, int flag, const char* host);

  // The master's program (MASTER).
  string masterPath() const;

 private:
  string program_;
  int status_ = 0;
};

#endif
