// The framework's side of a connection's peer: the verified identity of
// the request a thread serves, and the machine-model calls the driver
// needs. The identity itself (SO_PEERCRED, SCM_CREDENTIALS, munge on
// TCP) is vdapi/auth's.
//
// Security: a peer's identity comes from the transport only, never from a
// name the peer puts in a request.
#ifndef VDAPI_FRAMEWORK_PEER_H
#define VDAPI_FRAMEWORK_PEER_H

#include "vdapi/auth/peer_identity.h"

class Machine;
class UnixListenInfo;

namespace vd {

using ConnectionPeer = PeerIdentity;

// The verified peer of the request the calling thread serves, null
// outside one; the framework sets it around each driver call.
const PeerIdentity* currentPeer();
class PeerScope {
 public:
  explicit PeerScope(const PeerIdentity* peer);
  ~PeerScope();
  PeerScope(const PeerScope&) = delete;
  PeerScope& operator=(const PeerScope&) = delete;

 private:
  const PeerIdentity* previous_;
};

// The Unix listener that accepted the connection the calling thread
// serves, null for any other connection (TCP, or outside one). The
// single-threaded loop sets it around each connection it serves, so that
// a commandFilter can tell one socket of the daemon from another.
const UnixListenInfo* currentListener();
class ListenerScope {
 public:
  explicit ListenerScope(const UnixListenInfo* listener);
  ~ListenerScope();
  ListenerScope(const ListenerScope&) = delete;
  ListenerScope& operator=(const ListenerScope&) = delete;

 private:
  const UnixListenInfo* previous_;
};

// The driver notes a filter refusal here; the connection that carried the
// refused request is closed after the driver returns, so the sender sees
// its failure. takeFilterRefusal reads and clears the note (calling thread).
void noteFilterRefusal();
bool takeFilterRefusal();

// The marker the driver gets in place of a machine for a peer that failed
// validation (a verified host that is not one of the cluster's machines).
Machine* validationFailureMarker();
// The machine the driver gets for `peer`: its machine record, or the
// marker when the host is not in the cluster. With `remoteAdmitted` (the
// daemon serves other clusters: NetProcess::servesRemoteCluster) another
// cluster's queue daemon gets its machine record too (Machine::get_machine
// of its host), so that the command table's rules judge it; every other
// peer outside the cluster still gets the marker.
Machine* machineOfPeer(const PeerIdentity& peer, bool remoteAdmitted = false);

// incrData(countType) on the machine's transaction counter; nothing for a
// null machine or the marker.
void countTransaction(Machine* m, int countType);
// Security: the version of a transaction header becomes the machine's
// sender and last known version, but only when the request being served
// comes from a cluster daemon (currentPeer()); an ordinary user, or no
// peer at all, changes nothing. The command driver calls it once the
// sender rule has admitted the request.
void notePeerVersion(Machine* m, int version);

// True when `peer` is a daemon of the configured central manager's host.
inline bool isCentralManager(const PeerIdentity* peer) { return peer && peer->isCentralManager(); }

}  // namespace vd

#endif
