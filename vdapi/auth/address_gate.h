// Which source addresses a daemon lets reach a hello at all. An address
// without a forward-confirmed name can never prove a peer (its hello is
// refused with -2), and one whose name is no machine of the cluster only
// fails validation: so both are refused when the connection is accepted,
// before they hold anything of the daemon's, except that a daemon whose
// table admits hosts outside the cluster (the queue daemon) lets the
// named ones on. The verdict at accept never waits for a name server; an
// address it cannot decide from the hosts file and the cached answers is
// decided by a lookup elsewhere (docs/identity.md).
#ifndef VDAPI_AUTH_ADDRESS_GATE_H
#define VDAPI_AUTH_ADDRESS_GATE_H

#include <string>

namespace vd {

enum class AddressVerdict {
  kAdmit,      // a machine of the cluster (or a named host, when outside hosts are admitted)
  kRefuse,     // no forward-confirmed name, or a host outside the cluster
  kUndecided,  // not known without asking the system resolver
};

// The verdict on connections from the numeric `address`. With `mayWait`
// false only the hosts file and the cached answers are asked (kUndecided
// when they do not tell); with true the system resolver is asked too
// (bounded, docs/identity.md), and the answer is cached for the next
// verdicts. *why (may be null) gets the reason of a kRefuse. Thread-safe.
AddressVerdict judgeAddress(const std::string& address, bool admitOutsideHosts, bool mayWait, std::string* why);

}  // namespace vd

#endif
