// The cluster user mapper's settings and test hook. The operations are
// LmDaemon's (userMapperProcess, mapUserCredential: lm_daemon.h), the
// remote commands' mappers ScheddRemoteCmdInboundTransaction's
// (remote_dispatch.h).
#ifndef SCHEDD_USER_MAPPER_H
#define SCHEDD_USER_MAPPER_H

#include "vdapi/base/vd_string.h"

class Credential;

namespace vd_schedd {

// CLUSTER_USER_MAPPER: the exit's path; "" when no mapping is made. Read
// without the configuration lock (the caller holds the read lock already).
string userMapperPath();
// The bound of one run of the exit: twice STREAM_TIMEOUT, in seconds.
int userMapperTimeout();

// The user database lookup of mapUserCredential: fills the credential for
// a name, 0 found, 1 no such user, -1 the lookup failed. Tests replace it
// (null restores the real one); returns the one in use before. Set before
// the daemon serves requests.
using CredentialLookup = int (*)(Credential& credential, const string& name);
CredentialLookup setCredentialLookup(CredentialLookup lookup);

}  // namespace vd_schedd

#endif
