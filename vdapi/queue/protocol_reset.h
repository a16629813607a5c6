// ProtocolReset (36): a master tells its local daemons (and the central
// manager) the protocol version a machine speaks now. The message is the
// machine's name and the version, one string and one int, in one record;
// nothing is answered.
#ifndef VDAPI_QUEUE_PROTOCOL_RESET_H
#define VDAPI_QUEUE_PROTOCOL_RESET_H

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/queue/retry_limit.h"

class OutProtocolResetCommand : public OutboundTransAction {
 public:
  // `attempts` failed attempts so far (0), `limit` retries (3).
  OutProtocolResetCommand(int attempts, int limit, int version, const string& machine);
  void do_command() override;
  int reInit(int attempt) override;

  const string& machineName() const { return machine_; }
  int version() const { return version_; }

 private:
  vd::RetryLimit retry_;
  int version_;
  string machine_;
};

// The receiver's part: reads the pair into the object and makes the
// version the named machine's (its sender and last known version) when
// the machine is known here.
class InProtocolResetCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

  const string& machineName() const { return machine_; }
  int version() const { return version_; }

 protected:
  string machine_;
  int version_ = 0;
};

#endif
