/*
 * Makes the user a request names agree with the identity its connection proved. The overload on a
 * plain uid and name decides; those for commands and credentials pass it their fields and change
 * the record only on kOwnerSet. deCryption puts a job's credential through the same test against
 * the current peer.
 */
#include "vdapi/auth/request_owner.h"

#include <grp.h>

#include <cstdlib>

#include "vdapi/base/users.h"
#include "vdapi/framework/peer.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

int vd::applyRequestOwner(const PeerIdentity& peer, int& uid, string& user, string* why) {
  if (!peer.authenticated()) {
    if (why) *why = "the peer is not authenticated";
    return kOwnerRefused;
  }
  // A cluster daemon relays for the users it names; so does another
  // cluster's queue daemon, whose users the user mapping makes local.
  if (peer.isClusterDaemon() || peer.isRemoteClusterDaemon()) return kOwnerBelieved;
  // Only the uid is compared. A request with the right uid but another name is not refused; its
  // name is overwritten below.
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
  // userName() is passed by reference, so the record's name is replaced in place; the uid is a
  // copy and must be stored back.
  int rc = applyRequestOwner(peer, uid, parms.userName(), why);
  if (rc == kOwnerSet) parms.setUid(uid);
  return rc;
}

int vd::applyRequestOwner(const PeerIdentity& peer, Credential& owner, string* why) {
  int uid = static_cast<int>(owner.uid());
  string user = owner.userName();
  int rc = applyRequestOwner(peer, uid, user, why);
  if (rc != kOwnerSet) return rc;
  string group;
  struct group gr;
  char* buffer = nullptr;
  // A gid without a group entry does not refuse the job: the group name stays empty and the gid is
  // still set.
  if (getgrgid_vd(peer.gid, &gr, &buffer, 0) == 0) group = gr.gr_name;
  free(buffer);
  owner.setIdentity(peer.userName(), peer.uid, group, peer.gid);
  return rc;
}

int deCryption(Job* job) {
  const vd::PeerIdentity* peer = vd::currentPeer();
  if (!job || !peer || !job->credential()) return -1;
  string why;
  // Both kOwnerBelieved (1) and kOwnerSet (0) pass, and the caller sees 0 for either.
  if (vd::applyRequestOwner(*peer, *job->credential(), &why) == vd::kOwnerRefused) {
    dprintfx(D_ALWAYS, "deCryption: %s\n", why.c_str());
    return -1;
  }
  return 0;
}
