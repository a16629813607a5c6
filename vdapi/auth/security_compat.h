// The security interfaces of other mechanisms, kept for their callers.
// Neither DCE nor the cluster security service exists here: every group
// test answers "not a member" and there is never a DCE identity, so the
// programs' DCE paths refuse. remaining_dce_cred_life is in
// vdapi/config/admin_users.h.
#ifndef VDAPI_AUTH_SECURITY_COMPAT_H
#define VDAPI_AUTH_SECURITY_COMPAT_H

#include "vdapi/base/vd_string.h"

class NetRecordStream;
class VdStream;

// DCE group tests on the peer of a stream.
class CredDCE {
 public:
  // 0: the peer is not in the DCE administrators' group.
  int userInDceAdminGroup(NetRecordStream& stream);
  // 0: the peer is not in the DCE services group.
  int userInDceServicesGroup(NetRecordStream& stream);
};

// Cluster security service group tests.
class CredTqSec {
 public:
  // 0: not in the security administrators' group.
  int userInSecAdminGroup();
  // 0: not in the security services group.
  int userInSecServicesGroup();
};

namespace vd {

// VdNetProcess::verify_sec_admin's work: under DCE or TQSEC, whether the
// stream's peer is in the administrators' group of that mechanism: always 0
// here. Without either, whether the stream's proved peer is a Vandrel
// administrator (1/0; 0 for a stream without a proved peer).
int verifySecAdmin(VdStream* stream);

}  // namespace vd

// The name of the user running this process (real uid); "" when the user
// database has none. Any thread.
string getUserID();

// The caller's DCE principal name and uuid: there is none, so always -1
// with both left empty. `process` is not used.
int get_my_dce_identity(void* process, string* name, string* uuid);

#endif
