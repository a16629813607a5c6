// The users' requests about their steps that the central manager serves:
// cancel (39), hold and release (40 with command field 40), priority
// (38), preempt (162), modify (35), move (163) and run scheduler (164). Each acts for
// the user the connection proved (or, for a cluster daemon relaying, the
// user the record names) and is answered, never refused by the
// connection filter, so that the command can tell the user why. The
// rules: docs/central-manager.md ("User requests").
#ifndef NEGOTIATOR_USER_REQUESTS_H
#define NEGOTIATOR_USER_REQUESTS_H

#include <string>
#include <vector>

#include "vdapi/framework/command_table.h"

class CmdParms;
class VdHoldParms;
class VdSelectParms;
class VdStream;

namespace vd {
struct PeerIdentity;
}

namespace cm {

struct StepEntry;

// For whom a request acts.
struct Actor {
  bool valid = false;  // false: the record named another user (-1)
  std::string user;
  bool admin = false;
};

// The acting user of `parms` as sent by `peer` (vd::applyRequestOwner: a
// daemon relaying is believed, anyone else acts as the proved user and is
// refused for a record naming another uid).
Actor actingUser(const vd::PeerIdentity& peer, CmdParms& parms);

// The non-final steps `p` selects for `a`: ids (steps, and every step of
// the jobs named) unite, users and queue daemon hosts narrow them, or
// select on their own when no id is named. -1 when an id names a step `a`
// may not act on, or an ordinary user's list names another user (nothing
// is selected then); else the count. Caller holds the model lock.
int selectSteps(VdSelectParms& p, const Actor& a, std::vector<StepEntry*>& out);

// A user's hold or release (40 with command field 40), its record read
// (taken over): answers on `s`.
void serveUserHold(VdStream& s, const vd::PeerIdentity& peer, VdHoldParms* h);

void addUserRequests(CommandTable& table);
// vdmodify's request 35 (modify_request.cc).
void addModifyRequest(CommandTable& table);
// vdmovejob's request 163 (move_request.cc).
void addMoveRequest(CommandTable& table);
// vdpreempt's request 162 (preempt_request.cc).
void addPreemptRequest(CommandTable& table);
// Reads the steps this daemon's suspensions preempted from the state file
// (start-up) and has the job table forget each as its step ends. Caller
// holds the model lock for write. The number read.
int loadPreempted();

}  // namespace cm

#endif
