/*
 * Answers the group and identity questions of other security mechanisms with fixed refusals. The
 * one real test is verifySecAdmin, which asks the stream's proved identity.
 */
#include "vdapi/auth/security_compat.h"

#include <unistd.h>

#include <cstdlib>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/users.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/net/vd_stream.h"

int CredDCE::userInDceAdminGroup(NetRecordStream&) { return 0; }

int CredDCE::userInDceServicesGroup(NetRecordStream&) { return 0; }

int CredTqSec::userInSecAdminGroup() { return 0; }

int CredTqSec::userInSecServicesGroup() { return 0; }

int vd::verifySecAdmin(VdStream* stream) {
  // This comes before the look at the peer: with another mechanism configured, even a peer that is
  // a Vandrel administrator gets 0.
  if (dceSecurity() || securityMechanism() != SecurityMechanism::kNone) return 0;
  if (!stream || !stream->peerIdentity()) return 0;
  return stream->peerIdentity()->isVandrelAdministrator() ? 1 : 0;
}

string getUserID() {
  struct passwd pw;
  char* buffer = nullptr;
  string name;
  if (getpwuid_vd(getuid(), &pw, &buffer, 0) == 0) name = pw.pw_name;
  free(buffer);
  return name;
}

int get_my_dce_identity(void*, string* name, string* uuid) {
  if (name) *name = "";
  if (uuid) *uuid = "";
  return -1;
}
