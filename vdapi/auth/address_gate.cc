/*
 * Judges a source address in two steps, first by its confirmed name and then by whether that name
 * is a cluster machine, with lookups held to cached answers while the CachedLookupsOnly object
 * lives.
 */
#include "vdapi/auth/address_gate.h"

#include <memory>

#include "vdapi/config/cluster_hosts.h"
#include "vdapi/net/resolver.h"

namespace vd {

AddressVerdict judgeAddress(const std::string& address, bool admitOutsideHosts, bool mayWait, std::string* why) {
  std::unique_ptr<CachedLookupsOnly> cachedOnly;
  if (!mayWait) cachedOnly = std::make_unique<CachedLookupsOnly>();
  auto undecided = [&] { return cachedOnly && cachedOnly->undecided(); };
  string name;
  if (!confirmedName(address.c_str(), &name)) {
    if (undecided()) return AddressVerdict::kUndecided;
    if (why) *why = address + " has no forward-confirmed name";
    return AddressVerdict::kRefuse;
  }
  if (admitOutsideHosts) return AddressVerdict::kAdmit;
  bool inside = isClusterMachine(name.c_str());
  // Asked before `inside` is used, since a negative answer may only mean that the cache did not
  // know.
  if (undecided()) return AddressVerdict::kUndecided;
  if (inside) return AddressVerdict::kAdmit;
  if (why) *why = address + " is " + name.c_str() + ", no machine of the cluster";
  return AddressVerdict::kRefuse;
}

}  // namespace vd
