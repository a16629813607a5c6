// The host resolver every daemon and command goes through: names to
// addresses and back, the canonical form of a name, whether two names denote
// one machine, and the address this process binds its sockets to.
//
// A lookup asks the configured hosts file first (HOSTS_FILE: lines of
// "address name alias...", "#" starts a comment), in both directions, and
// only then the system (getaddrinfo, getnameinfo). The hosts file is what
// lets several machines live on one host at distinct loopback addresses
// without touching the system's own files. Canonical names are lower case
// without a trailing dot; the canonical name of a hosts-file entry is its
// first name.
//
// All calls are thread-safe. The table is replaced as a whole: a lookup that
// runs while it is replaced sees the old table or the new one.
#ifndef VDAPI_NET_RESOLVER_H
#define VDAPI_NET_RESOLVER_H

#include <sys/socket.h>

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

namespace vd {

// Makes the hosts file at `path` the first source of every lookup; null or
// "" removes it. Returns null on success. A file that cannot be read or has
// a malformed line (an address that is not numeric, an address without a
// name, a name with characters outside [A-Za-z0-9._-]) gives a new VdError
// (caller deletes) "path:line: what: text" and leaves the previous table in
// place.
VdError* setHostsFile(const char* path);

// The path of the hosts file in use ("" when none).
string hostsFilePath();

// Looks `name` up. True when it is known: *canonical (may be null) gets its
// canonical name and *addresses (may be null) its numeric addresses, hosts
// file entries in file order or the system's answer. A numeric address is
// taken as a name too: its canonical name is the reverse lookup's, else the
// address itself. May block on the system resolver.
bool resolveName(const char* name, string* canonical, SimpleVector<string>* addresses);

// Looks `name` up in the hosts file alone, never asking the system. True
// when the file names it, with *canonical (may be null) its canonical name.
bool hostsFileName(const char* name, string* canonical);

// The canonical name of numeric address `address` (IPv4 or IPv6). True
// when a name was found. May block on the system resolver.
bool resolveAddress(const char* address, string* canonical);

// The canonical name of numeric `address` confirmed by a forward lookup:
// that name resolves back to `address`, so a peer that controls its
// reverse zone cannot claim a name whose forward lookup is not its own.
// True with *canonical set. May block on the system resolver.
bool confirmedName(const char* address, string* canonical);

// While one lives on a thread, that thread's lookups never wait for the
// system resolver: what the hosts table and the answers already cached
// hold is answered, anything else is "not known" and undecided() turns
// true. For a decision that must not wait (a listener at accept): it
// learns either the answer or that it must be asked for elsewhere. Scopes
// do not nest.
class CachedLookupsOnly {
 public:
  CachedLookupsOnly();
  ~CachedLookupsOnly();
  CachedLookupsOnly(const CachedLookupsOnly&) = delete;
  CachedLookupsOnly& operator=(const CachedLookupsOnly&) = delete;
  // True when a lookup inside the scope found no cached answer.
  bool undecided() const { return undecided_; }
  void noteUndecided() { undecided_ = true; }

 private:
  CachedLookupsOnly* previous_;
  bool undecided_ = false;
};

// The canonical name of `name`, or `name` itself in lower case without a
// trailing dot when nothing knows it. Never fails.
string canonicalHostName(const char* name);

// 0 when `a` and `b` denote the same machine, non-zero otherwise: their
// canonical names are equal without regard to case, or one is a short name
// ("node1") and the other a full name with that first label in the local
// domain ("node1.example.com"). Empty or null names never match.
int nameCompare(const char* a, const char* b);

// The name of this host: `hostname` when it is not empty (lower case, no
// trailing dot), else the environment's VANDL_HOSTNAME when set and not
// empty (the same form), else the system's name (gethostname) in canonical
// form. Without a configuration this is the whole rule of docs/hosts.md.
string officialHostName(const char* hostname);

// Checks that this host's own name `name` (officialHostName's) resolves
// to an address: a program whose name has none cannot be reached and
// cannot prove itself to its peers, so it stops at start-up. Null when it
// has one; else a new VdError (caller deletes) naming the name and where
// it looked (the hosts file, the system's resolver). May block on the
// system resolver.
VdError* checkOwnHostName(const char* name);

// Chooses the local address that listeners and outgoing connections bind
// to: `bindAddress` when not empty (a numeric address or a name, resolved),
// else the first address of `hostname` when that is not empty, else none
// (the system chooses). Returns null on success, else a new VdError (caller
// deletes) naming the setting that cannot be used; the previous choice is
// then kept.
VdError* setLocalBinding(const char* hostname, const char* bindAddress);

// The chosen local address. True with *address set to its numeric text and,
// when `sa` is given, *sa/*len to a socket address with port 0; false when
// no address was chosen.
bool localBindAddress(string* address, struct sockaddr_storage* sa, socklen_t* len);

}  // namespace vd

#endif
