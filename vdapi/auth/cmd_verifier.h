// The verifier of command records. Before a record travels, enCryptData
// fills its verifier with a munge credential over
//   "VDV1|command|uid|user|request time"
// (the credential's text, four bytes a word, most significant first, the
// first word holding the text's length). The first daemon that receives
// the record checks it (vd::verifyCmdParms, installed by
// installPeerAuthentication): the credential must decode and its payload
// and uid must match the record. Authority still comes from the
// transport; the verifier shows that the user the record names really
// asked, when a daemon relays it on.
#ifndef VDAPI_AUTH_CMD_VERIFIER_H
#define VDAPI_AUTH_CMD_VERIFIER_H

#include "common/vector.h"
#include "vdapi/base/vd_string.h"

class CmdParms;

// Fills `verifier` (replacing its content) for `parms` as it stands:
// command(), uid(), userName(), requestTime(). Returns 0, or -1 when munged
// cannot be reached (the verifier is then empty, and a receiver refuses
// the record). Any thread; blocks on munged.
int enCryptData(CmdParms* parms, Vector<unsigned int>& verifier);

namespace vd {

// Checks the verifier of `parms`: 1 when it holds a credential that
// decodes and matches the record; 0 otherwise, with *why (may be null)
// telling why. A credential is good for one check only (munged refuses a
// replay), so only the first receiver checks; the record's verifier is
// emptied afterwards, and a record arriving with an empty verifier passes
// only from a cluster daemon (see checkReceivedCmdParms).
int checkCmdVerifier(CmdParms& parms, string* why = nullptr);

// Makes `parms` a record of this process, as a daemon sends one on its
// own behalf: `command`, the effective uid and its login name, the time
// and a fresh verifier (a credential is good for one check, so each
// sending signs again). 0, or -1 when munged cannot be reached.
int signAsThisProcess(CmdParms& parms, int command);

// The installed vd::verifyCmdParms: a record with a verifier is checked
// and its verifier emptied; one without passes (the transport identity and
// applyRequestOwner decide what it may do). From another cluster's queue
// daemon (vd::currentPeer()) the verifier is emptied unchecked: that
// daemon relays for a user its own cluster proved.
int checkReceivedCmdParms(CmdParms& parms);

}  // namespace vd

#endif
