// Names in requests never grant rights. A record that carries a user (the
// uid and user name of CmdParms and the records built on it) is made to
// tell the truth before any daemon uses it: from an ordinary peer the
// record's user becomes the proved identity, and a record naming another
// uid is refused; a cluster daemon relaying for a user is believed, and
// so is a queue daemon of another cluster of the multicluster.
// Thread-safe; the peer's identity is read only.
#ifndef VDAPI_AUTH_REQUEST_OWNER_H
#define VDAPI_AUTH_REQUEST_OWNER_H

#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/vd_string.h"

class CmdParms;
class Credential;
class Job;

namespace vd {

// The outcome of applyRequestOwner.
enum RequestOwner : int {
  kOwnerBelieved = 1,   // a (remote) cluster daemon: the record is taken as it came
  kOwnerSet = 0,        // the record now names the peer (uid and user)
  kOwnerRefused = -1,   // the record named another uid, or the peer is unknown
};

// Security: applies the rule above to a record's `uid` and `user`. On
// kOwnerSet both hold the peer's uid and name; on kOwnerRefused nothing is
// changed and *why (may be null) says what was claimed by whom.
int applyRequestOwner(const PeerIdentity& peer, int& uid, string& user, string* why = nullptr);

// The same for a command record (its uid and userName()).
int applyRequestOwner(const PeerIdentity& peer, CmdParms& parms, string* why = nullptr);

// The same for a submitted job's owner: on kOwnerSet the credential holds
// the peer's user, uid, primary group name and gid.
int applyRequestOwner(const PeerIdentity& peer, Credential& owner, string* why = nullptr);

}  // namespace vd

// Validates a job as it arrives from its submitter: the job's owner
// credential goes through applyRequestOwner with the transaction's peer
// (vd::currentPeer(), vdapi/framework/peer.h). 0 when the job may be queued (its owner now the
// proved user, or believed from a cluster daemon); -1 without a proved
// peer, without a credential, or when the owner names another uid.
int deCryption(Job* job);

#endif
