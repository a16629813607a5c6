// vd_cluster_auth: the key set-up of vdclusterauth -k. Operation 0 makes,
// in the key directory, a private key (EC P-256), a self-signed
// certificate for this host valid ten years, its public key for the other
// clusters, and an empty authorized-keys directory (see ssl_security.h).
// Existing keys are never overwritten: the other clusters trust them.
#ifndef VDAPI_AUTH_CLUSTER_AUTH_H
#define VDAPI_AUTH_CLUSTER_AUTH_H

#include "vdapi/log/vd_error.h"

// The interface version of vd_cluster_auth.
constexpr int kClusterAuthVersion = 330;

// The parameter record: a pointer to the operation code, and a word 0.
struct VdClusterAuthParms {
  int* operation;
  int reserved;
};

// Runs the operation `parms` names. Returns 0 on success; non-zero with a
// new VdError in *err (the caller frees it, or prints it with vd_error) for
// another version than 330, an unknown operation, keys that already exist,
// or a file that cannot be written.
int vd_cluster_auth(int version, VdError** err, VdClusterAuthParms* parms);

namespace vd {

// Operation 0 in directory `dir` (created 0755 when missing) for host
// `host`. Null on success, else a new VdError (caller deletes); on failure
// no partial key set is left behind.
VdError* createClusterKeys(const char* dir, const char* host);

}  // namespace vd

#endif
