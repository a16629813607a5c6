// What a step's starter and machine daemon fetch from the queue daemon
// that owns the step: the job with only that step (SendJobStep 88), the
// job in the form of a job start (SendJobObject 115), the spool copy of
// the executable (SendExecutable 59) and the owner's credential
// (SendCredentials 81). Each is answered on the connection it came on.
//
// The command table admits only daemons of the cluster; the body then
// checks that the connection's machine is one of the step's machines, so
// a daemon elsewhere never receives a job, a file or a credential. A
// refused 88 or 115 is answered as an unknown step is (0), so a sender
// cannot tell a refusal from a step that is not here; 59 and 81 stay
// silent in both cases.
#ifndef SCHEDD_STARTER_REQUESTS_H
#define SCHEDD_STARTER_REQUESTS_H

#include "schedd/schedd_commands.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class ScheddStep;
class VdMachine;

// The part 88 and 115 share: find the step, check the peer, answer 1,
// send the job under the step lock filtered by enableRoute, read the
// peer's acknowledgement.
class StepJobRequestInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

 protected:
  struct Texts {
    const char* holder;
    const char* tag;   // "SEND_JOB_STEP"
    const char* peer;  // "Starter"
  };
  virtual const Texts& texts() const = 0;
  virtual int routeWord() const = 0;
  void sendAckFailed(const Texts& tx);
  const string& stepId() const { return step_id_; }
  const char* peerName() const;
  VdMachine* peerMachine() const;

  string step_id_;
  ScheddStep* step_ = nullptr;
};

// SendJobStep 88 from a starter: the job under 0x25000058 with only the
// requested step.
class SendJobStepInboundTransaction : public StepJobRequestInbound {
 public:
  using StepJobRequestInbound::StepJobRequestInbound;
  int commandFilter() override { return scheddCommandFilter(88, *this); }
  int enableRoute(Element* child) override;

 protected:
  const Texts& texts() const override;
  int routeWord() const override { return 0x25000058; }
};

// SendJobObject 115 from a machine daemon: the job under 0x24000003 as a
// job start carries it to that machine: its own machine record and nodes,
// the step, the slave tasks, and the master task only to the step's
// first machine.
class SendJobObjectInboundTransaction : public StepJobRequestInbound {
 public:
  using StepJobRequestInbound::StepJobRequestInbound;
  int commandFilter() override { return scheddCommandFilter(115, *this); }
  int enableRoute(Element* child) override;

 protected:
  const Texts& texts() const override;
  int routeWord() const override { return 0x24000003; }
};

// SendExecutable 59 from a starter: the status code 1 and the spool copy
// of the step's executable, or 0 when it cannot be opened.
class SendExecutableInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(59, *this); }
  void do_command() override;
};

// SendCredentials 81 from a starter: the job's credential under
// 0x25000051, no acknowledgement either way.
class SendCredentialsInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return scheddCommandFilter(81, *this); }
  void do_command() override;
};

// True when `machine` holds a status in the step's machine list (the
// caller holds a step reference).
bool isStepMachine(ScheddStep* step, VdMachine* machine);

#endif
