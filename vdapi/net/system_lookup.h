// Bounded, cached answers of the system resolver. A name or address that
// the hosts file does not hold goes to getaddrinfo / getnameinfo, which can
// hang for seconds on an unreachable name server; a daemon asks on the
// connection's thread for every hello, so one peer the resolver does not
// know could stall them all. Here each lookup runs on a thread of its
// own: the asker waits at most kSystemLookupWaitMs, askers of one key share
// one lookup, and every answer, found or not, is kept for a short while.
#ifndef VDAPI_NET_SYSTEM_LOOKUP_H
#define VDAPI_NET_SYSTEM_LOOKUP_H

#include <functional>
#include <string>
#include <vector>

namespace vd {

constexpr int kSystemLookupWaitMs = 2000;        // an asker's longest wait
constexpr int kSystemLookupFoundSeconds = 60;    // a found answer is kept
constexpr int kSystemLookupMissedSeconds = 30;   // so is "not found" or "too slow"
constexpr int kSystemLookupThreads = 16;         // lookups running at once

struct SystemAnswer {
  bool found = false;
  std::string canonical;
  std::vector<std::string> addresses;
};

// The answer for `key` (a name or address with the caller's prefix, so the
// two directions never mix): the cached one while it is fresh; else
// `lookup` runs on its own thread and the caller waits for it up to
// kSystemLookupWaitMs. A lookup that takes longer, or that cannot start
// because kSystemLookupThreads run already, answers "not found" now (and
// for kSystemLookupMissedSeconds, unless its late answer comes first).
// Thread-safe; `lookup` must be.
SystemAnswer boundedSystemLookup(const std::string& key, const std::function<SystemAnswer()>& lookup);

// The cached answer for `key` without asking or waiting: true with
// *answer when a fresh one is held (found or not), false when none is.
// Thread-safe.
bool cachedSystemLookup(const std::string& key, SystemAnswer* answer);

// Forgets every cached answer (a new hosts file, a test). Lookups still
// running keep their threads and store nothing.
void clearSystemLookups();

}  // namespace vd

#endif
