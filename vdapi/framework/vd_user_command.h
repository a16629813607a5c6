// VdUserCommand: the base of requests a user makes about a job (the
// checkpoint order among them). It settles for whom the request acts and
// whether that user may act on a step.
//
// Security: the user is the connection's verified identity. A record's
// user name is believed only when a daemon relays the request: one of
// this cluster's, or another cluster's queue daemon (whose user mapping
// made the name local).
#ifndef VDAPI_FRAMEWORK_VD_USER_COMMAND_H
#define VDAPI_FRAMEWORK_VD_USER_COMMAND_H

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class CmdParms;
class Step;

class VdUserCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;

  // Every sender may ask; the checks below decide.
  int commandFilter() override { return 0; }

  // Takes the user the request acts for into userName(): the verified
  // peer's user, or for a relaying daemon the user `parms` names. 0 when
  // that user is not valid on this host (unknown to the user database,
  // no verified peer) or when a peer that is not a daemon names another
  // user than itself; 1 otherwise.
  virtual int initialize_for_usercommand(CmdParms* parms);
  // Whether `user` may act on `step`: 1 the step's owner, 2 an
  // administrator acting on another user's step (the override), 0
  // refused (also for a null step or an empty user).
  virtual int check_permission(string& user, Step* step);

  string& userName() { return user_; }

 protected:
  string user_;
};

#endif
