#include "vdapi/auth/request_owner.h"

#include "vdapi/model/cmd_parms.h"

int vd::applyRequestOwner(const PeerIdentity& peer, int& uid, string& user, string* why) {
  if (!peer.authenticated()) {
    if (why) *why = "the peer is not authenticated";
    return kOwnerRefused;
  }
  // A cluster daemon relays for the users it names.
  if (peer.isClusterDaemon()) return kOwnerBelieved;
  if (uid != static_cast<int>(peer.uid)) {
    if (why) {
      *why = string::format("%s sent a request naming uid %d (%s)", peer.describe().c_str(), uid, user.c_str());
    }
    return kOwnerRefused;
  }
  user = peer.userName();
  return kOwnerSet;
}

int vd::applyRequestOwner(const PeerIdentity& peer, CmdParms& parms, string* why) {
  int uid = parms.uid();
  int rc = applyRequestOwner(peer, uid, parms.userName(), why);
  if (rc == kOwnerSet) parms.setUid(uid);
  return rc;
}
