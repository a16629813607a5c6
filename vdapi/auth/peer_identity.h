// Who is at the other end of a connection, as the transport proved it:
// SO_PEERCRED on a Unix stream socket, SCM_CREDENTIALS on a Unix datagram,
// the hello's munge credential on TCP. A name carried inside a request is
// never an identity (see request_owner.h).
//
// A PeerIdentity is filled once, when the connection is accepted, and is
// read-only afterwards: any thread may call its tests. The stream points at
// it (VdStream::setPeerIdentity); its owner is the connection.
#ifndef VDAPI_AUTH_PEER_IDENTITY_H
#define VDAPI_AUTH_PEER_IDENTITY_H

#include <sys/types.h>

#include <vector>

#include "vdapi/base/vd_string.h"

class Machine;

namespace vd {

// How the identity was proved.
enum class PeerMethod : int {
  kNone = 0,          // not authenticated: every test answers false
  kUnixStream = 1,    // SO_PEERCRED at accept
  kUnixDatagram = 2,  // SCM_CREDENTIALS of the datagram
  kMunge = 3,         // a munge credential in the hello (TCP)
  kTls = 4,           // another cluster's authorized key in a TLS handshake
};

// Text for traces: "none", "unix", "unix-dgram", "munge", "tls".
const char* peerMethodName(PeerMethod method);

struct PeerIdentity {
  PeerMethod method = PeerMethod::kNone;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  string user;                // the uid's name in the local user database; "" if unknown
  std::vector<gid_t> groups;  // the user's groups (primary first); empty if unknown
  string host;                // canonical name of the peer's host (this host on Unix sockets)
  // The host's machine record (Machine::get_machine) when the host is in
  // the cluster, else null. Borrowed: machines live as long as the program.
  Machine* machine = nullptr;
  pid_t pid = -1;             // the peer process on Unix sockets; -1 on TCP
  // The host is one of the cluster's machines (MACHINE_LIST or the machine
  // stanzas), decided at authentication.
  bool in_cluster = false;
  // The host is this machine.
  bool local = false;
  // The other cluster of the multicluster whose inbound or outbound queue
  // daemons (inbound_hosts, outbound_hosts) include the host; "" when none
  // or when the host is one of this cluster's machines.
  string remote_cluster;

  bool authenticated() const { return method != PeerMethod::kNone; }

  // The peer's user name (from its uid, never from a request); "" when the
  // peer is not authenticated or its uid has no name here.
  const string& userName() const { return user; }

  // True for uid 0, or when userName() is named in VANDL_ADMIN (exact
  // text) of the configuration in use.
  bool isVandrelAdministrator() const;

  // True when the peer runs as uid 0 or as the administrative user
  // (SorvaneUid) on a machine of the cluster's machine list.
  bool isClusterDaemon() const;

  // True when the peer runs as uid 0 or the administrative user on a queue
  // daemon host of another cluster of the multicluster (remote_cluster),
  // or proved that cluster's key in a TLS handshake (no uid is known then).
  // Such a peer may send only the multicluster commands, and is believed
  // for the users it names (the user mapping makes them local).
  bool isRemoteClusterDaemon() const;

  // A cluster daemon on this machine.
  bool isLocalDaemon() const;

  // A cluster daemon whose host nameCompares equal to the current central
  // manager's name (vd::currentCentralManager); false while no name is set.
  bool isCentralManager() const;

  // "uid 1001 (vdtest1) on node1 by munge" for traces.
  string describe() const;
};

// True for the uids daemons run as: 0 and the administrative user
// (SorvaneUid, when known).
bool isDaemonUid(uid_t uid);

// FRAMEWORK HOOK: the name of the current central manager, which the
// framework changes on cmChange. Thread-safe; "" until set.
void setCentralManagerName(const char* name);
string currentCentralManager();

// Fills the uid-derived parts of *peer (user, groups) from the local user
// database, and in_cluster/local/machine/remote_cluster from `host` (which becomes
// peer->host in canonical form). Used by every authentication path; may
// block on the user database and the resolver; takes "MachineSync". A
// thread is given its own user and groups of the last second again for
// the same uid and gid. Without `withGroups` the groups are the proved gid
// alone and the group database is not asked: a client that proves its
// server by the uid does so (with a remote user service, the group list
// is most of a command's lookups).
void completePeerIdentity(PeerIdentity* peer, uid_t uid, gid_t gid, const char* host, bool withGroups = true);

}  // namespace vd

#endif
