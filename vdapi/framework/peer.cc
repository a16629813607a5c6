/*
 * Keeps the request context of each thread in thread-local variables, which scope objects set and
 * put back, and turns a verified peer into the machine pointer the driver gets. That pointer can
 * be a marker instead of an object, so the functions here that use it test it first.
 */
#include "vdapi/framework/peer.h"

#include <cstdint>

#include "vdapi/model/machine.h"

namespace vd {

namespace {
thread_local const PeerIdentity* current_peer = nullptr;
thread_local bool filter_refused = false;

// The marker is -1 as a signed number, so the sign test keeps it, like null, from being
// dereferenced.
bool isMachine(Machine* m) { return m && reinterpret_cast<intptr_t>(m) >= 0; }
}  // namespace

const PeerIdentity* currentPeer() { return current_peer; }

namespace {
thread_local const UnixListenInfo* current_listener = nullptr;
}
const UnixListenInfo* currentListener() { return current_listener; }
// Saving the previous value lets scopes nest; they must end in reverse order, as locals do.
ListenerScope::ListenerScope(const UnixListenInfo* listener) : previous_(current_listener) {
  current_listener = listener;
}
ListenerScope::~ListenerScope() { current_listener = previous_; }
PeerScope::PeerScope(const PeerIdentity* peer) : previous_(current_peer) { current_peer = peer; }
PeerScope::~PeerScope() { current_peer = previous_; }

void noteFilterRefusal() { filter_refused = true; }
bool takeFilterRefusal() {
  bool r = filter_refused;
  filter_refused = false;
  return r;
}

Machine* validationFailureMarker() { return reinterpret_cast<Machine*>(static_cast<intptr_t>(-1)); }

Machine* machineOfPeer(const PeerIdentity& peer, bool remoteAdmitted) {
  if (peer.in_cluster) return peer.machine;
  if (!remoteAdmitted || !peer.isRemoteClusterDaemon()) return validationFailureMarker();
  // A host without a machine record yields the marker, not null.
  Machine* m = Machine::get_machine(peer.host.c_str());
  return m ? m : validationFailureMarker();
}

void countTransaction(Machine* m, int countType) {
  if (isMachine(m)) m->transactionCounter().incrData(countType);
}

void notePeerVersion(Machine* m, int version) {
  if (!isMachine(m) || !current_peer || !current_peer->isClusterDaemon()) return;
  m->setVersion(version);
}

}  // namespace vd
