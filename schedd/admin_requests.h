// The administrative requests: Purge 71 from vdctl (give up on named
// machines) and the master's switches of job accounting (113) and
// reservation accounting (145).
//
// Purge answers after its checks, from the proved identity only: 1 the
// machines went to purgeCommand, -3 the sender is not an administrator,
// -1 the list is empty; nothing when the request cannot be decoded. The
// accounting switches come only from a daemon of this machine (the
// command table) and change only their own bit of the history settings'
// word, which keeps it until the next switch or a restart.
#ifndef SCHEDD_ADMIN_REQUESTS_H
#define SCHEDD_ADMIN_REQUESTS_H

#include "schedd/schedd_commands.h"
#include "vdapi/framework/trans_action.h"

class CtlParms;

class ControlInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  ~ControlInboundTransaction() override;
  int commandFilter() override { return scheddCommandFilter(71, *this); }
  void do_command() override;

 private:
  CtlParms* parms_ = nullptr;
};

// 113 and 145 differ in their bit and texts.
class AccountingSwitchInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;

 protected:
  struct Texts {
    int bit;
    const char* fn;
    const char* off;
    const char* on;
    const char* name;  // the class, for the error line
  };
  virtual const Texts& texts() const = 0;
};

class ControlAccountingCommand : public AccountingSwitchInbound {
 public:
  using AccountingSwitchInbound::AccountingSwitchInbound;
  int commandFilter() override { return scheddCommandFilter(113, *this); }

 protected:
  const Texts& texts() const override;
};

class ControlReservationAccountingCommand : public AccountingSwitchInbound {
 public:
  using AccountingSwitchInbound::AccountingSwitchInbound;
  int commandFilter() override { return scheddCommandFilter(145, *this); }

 protected:
  const Texts& texts() const override;
};

#endif
