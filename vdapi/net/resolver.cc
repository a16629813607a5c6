/*
 * Turns host names into addresses and back, asking an optional hosts table first and the system's
 * resolver after it, and builds name comparison, the host's own name and the local bind address on
 * top. A new table is filled aside and swapped in under the lock; a lookup copies the shared
 * pointer under that lock and then searches without it. Questions to the system go through
 * systemAnswer, which asks or, inside a CachedLookupsOnly scope, looks in the cache alone. The
 * binding is resolved when it is set, so a hosts file loaded later does not change it.
 */
#include "vdapi/net/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vdapi/base/hosts.h"
#include "vdapi/base/text.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/net/system_lookup.h"

namespace vd {
namespace {

// A numeric address in binary form, so "127.0.0.011"-style spellings and
// IPv6 abbreviations compare by value.
struct Address {
  int family = 0;
  // An IPv4 address fills the first four bytes and leaves the other twelve zero, which the
  // by_address keys rely on.
  unsigned char bytes[16] = {};
  bool parse(const char* text) {
    if (inet_pton(AF_INET, text, bytes) == 1) {
      family = AF_INET;
      return true;
    }
    if (inet_pton(AF_INET6, text, bytes) == 1) {
      family = AF_INET6;
      return true;
    }
    return false;
  }
  bool operator==(const Address& o) const {
    return family == o.family && memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
  }
  string text() const {
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(family, bytes, buf, sizeof buf)) return string();
    return string(buf);
  }
};

// readTable refuses an address without a name, so names[0] exists in every stored entry.
struct HostEntry {
  Address address;
  std::vector<string> names;  // the first is the canonical name
};

// Not changed once setHostsFile has published it, so readers need no lock to search it. The maps
// hold indexes into entries, not pointers, because the vector moves its elements as it grows.
struct HostsTable {
  string path;
  std::vector<HostEntry> entries;
  // The entries by name and by address, in file order: a cluster of a
  // thousand machines compares names on every report, and a scan of the
  // whole file for each would cost the square of its size.
  std::unordered_map<std::string, std::vector<size_t>> by_name;
  std::unordered_map<std::string, size_t> by_address;  // the first entry of each
};

struct Binding {
  bool set = false;
  Address address;
};

// The resolver's process-wide state. It is never destroyed: a pool thread
// (a machine queue opening a connection) may still resolve a name while
// the process exits and runs its static destructors.
struct ResolverState {
  std::mutex lock;
  std::shared_ptr<const HostsTable> table;  // under lock
  Binding binding;                          // under lock
};

ResolverState& state() {
  static ResolverState* s = new ResolverState;
  return *s;
}

std::shared_ptr<const HostsTable> table() {
  std::lock_guard<std::mutex> hold(state().lock);
  // The copy keeps this table alive for its user even if setHostsFile replaces it meanwhile.
  return state().table;
}

// Lower case, trailing dots removed.
string normalName(const char* name) {
  // "Node1.Example.COM." becomes "node1.example.com", and "." becomes "", so callers that take
  // outside names check for an empty result.
  string out(name);
  out.strlower();
  while (out.length() > 0 && out[out.length() - 1] == '.') out = out.substr(0, out.length() - 1);
  return out;
}

bool validName(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p) {
    // Plain ASCII ranges, so the locale has no say. Only the characters are checked, not the
    // length of labels or where dots and hyphens stand.
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits a line at blanks and tabs, dropping a "#" comment.
std::vector<string> words(const char* line) {
  std::vector<string> out;
  const char* p = line;
  while (*p && *p != '#') {
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n' && *p != '#') ++p;
    if (p > start) out.push_back(string(start, static_cast<int>(p - start)));
  }
  return out;
}

VdError* lineError(const char* path, int line, const char* what, const string& text) {
  // getline keeps the line's newline, which would otherwise end up inside the message.
  string shown(text);
  if (shown.length() > 0 && shown[shown.length() - 1] == '\n') shown = shown.substr(0, shown.length() - 1);
  return new VdError(1, D_ALWAYS | D_NOHEADER, "%s:%d: %s: %s", path, line, what, shown.c_str());
}

// Returns null on success and a new error at the first bad line. On failure `out` may be partly
// filled, so the caller must discard it.
VdError* readTable(const char* path, HostsTable* out) {
  // The "e" opens the file close-on-exec, so a program started meanwhile does not inherit it.
  FILE* fp = fopen(path, "re");
  if (!fp) {
    int err = errno;
    return new VdError(1, D_ALWAYS | D_NOHEADER, "Cannot open hosts file %s: %s", path, strerror(err));
  }
  out->path = path;
  // getline allocates this buffer and enlarges it as needed. Errors inside the loop therefore
  // break out instead of returning, to reach the free and fclose at the end.
  char* buf = nullptr;
  size_t cap = 0;
  int lineNo = 0;
  VdError* failure = nullptr;
  while (getline(&buf, &cap, fp) >= 0) {
    ++lineNo;
    std::vector<string> w = words(buf);
    if (w.empty()) continue;
    HostEntry e;
    if (!e.address.parse(w[0].c_str())) {
      failure = lineError(path, lineNo, "not a numeric address", string(buf));
      break;
    }
    if (w.size() < 2) {
      failure = lineError(path, lineNo, "address without a name", string(buf));
      break;
    }
    for (size_t i = 1; i < w.size(); ++i) {
      if (!validName(w[i].c_str())) {
        failure = lineError(path, lineNo, "not a host name", string(buf));
        break;
      }
      e.names.push_back(normalName(w[i].c_str()));
    }
    // The break above left only the loop over names; this one stops the reading before the bad
    // entry is indexed.
    if (failure) break;
    for (const string& n : e.names) {
      std::vector<size_t>& at = out->by_name[n.c_str()];
      if (at.empty() || at.back() != out->entries.size()) at.push_back(out->entries.size());
    }
    // The key is the sixteen address bytes plus one for the family, 17 characters. The family
    // keeps an IPv4 address apart from an IPv6 one with the same bytes. emplace leaves an existing
    // key alone, so the first line of an address wins.
    out->by_address.emplace(std::string(reinterpret_cast<const char*>(e.address.bytes), sizeof e.address.bytes) +
                                static_cast<char>(e.address.family),
                            out->entries.size());
    // Must follow the indexing above, which uses the size before the push as this entry's index.
    out->entries.push_back(e);
  }
  // getline returns -1 at end of file and on a read error alike; ferror tells them apart.
  if (!failure && ferror(fp)) {
    failure = new VdError(1, D_ALWAYS | D_NOHEADER, "Cannot read hosts file %s: %s", path, strerror(errno));
  }
  free(buf);
  fclose(fp);
  return failure;
}

bool tableByName(const HostsTable& t, const string& name, string* canonical, SimpleVector<string>* addresses) {
  auto it = t.by_name.find(name.c_str());
  if (it == t.by_name.end()) return false;
  for (size_t i : it->second) {
    const HostEntry& e = t.entries[i];
    if (i == it->second.front() && canonical) *canonical = e.names[0];
    if (addresses) addresses->insert(e.address.text());
  }
  return true;
}

bool tableByAddress(const HostsTable& t, const Address& a, string* canonical) {
  // Built afresh so that the bytes past an IPv4 address are zero, as in the key readTable stored.
  Address key;
  key.family = a.family;
  memcpy(key.bytes, a.bytes, a.family == AF_INET ? 4 : 16);
  auto it = t.by_address.find(std::string(reinterpret_cast<const char*>(key.bytes), sizeof key.bytes) +
                              static_cast<char>(key.family));
  if (it == t.by_address.end()) return false;
  if (canonical) *canonical = t.entries[it->second].names[0];
  return true;
}

SystemAnswer askByAddress(const Address& a) {
  SystemAnswer out;
  struct sockaddr_storage ss = {};
  socklen_t len;
  if (a.family == AF_INET) {
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, a.bytes, 4);
    len = sizeof(*sin);
  } else {
    auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    memcpy(&sin6->sin6_addr, a.bytes, 16);
    len = sizeof(*sin6);
  }
  char host[NI_MAXHOST];
  // With NI_NAMEREQD an address without a name is a failure; without the flag its digits would
  // come back as if they were a name.
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return out;
  }
  out.found = true;
  out.canonical = normalName(host).c_str();
  return out;
}

SystemAnswer askByName(const std::string& name) {
  SystemAnswer out;
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from repeating each address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  out.found = true;
  // Only the first result carries ai_canonname, and it may be null; the name asked for then stands
  // in.
  out.canonical = normalName(res->ai_canonname ? res->ai_canonname : name.c_str()).c_str();
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST only formats the address and asks no name server.
    if (getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.addresses.push_back(buf);
    }
  }
  freeaddrinfo(res);
  return out;
}

// Security: the system's answers come through boundedSystemLookup, so a
// peer whose address no name server answers for stalls no hello for long.
thread_local CachedLookupsOnly* t_cached_only = nullptr;

// The system's answer for `key`: asked (boundedSystemLookup), or under a
// CachedLookupsOnly scope taken from the cache only.
SystemAnswer systemAnswer(const std::string& key, const std::function<SystemAnswer()>& ask) {
  if (t_cached_only == nullptr) return boundedSystemLookup(key, ask);
  SystemAnswer cached;
  // The resolver's callers see a plain failure for a miss; telling the scope lets it know that the
  // question was left open.
  if (!cachedSystemLookup(key, &cached)) t_cached_only->noteUndecided();
  return cached;
}

bool systemByAddress(const Address& a, string* canonical) {
  // The prefixes "address " and "name " keep the two kinds of question apart under one set of
  // keys. The key uses the address's standard text, so different spellings of one IPv6 address
  // share an answer. The lambda holds a copy and refers to nothing in this frame.
  SystemAnswer got = systemAnswer(std::string("address ") + a.text().c_str(), [a] { return askByAddress(a); });
  if (!got.found) return false;
  if (canonical) *canonical = string(got.canonical.c_str());
  return true;
}

bool systemByName(const string& name, string* canonical, SimpleVector<string>* addresses) {
  std::string key = name.c_str();
  SystemAnswer got = systemAnswer("name " + key, [key] { return askByName(key); });
  if (!got.found) return false;
  if (canonical) *canonical = string(got.canonical.c_str());
  for (const std::string& text : got.addresses) {
    if (addresses && !addresses->find(string(text.c_str()), nullptr)) addresses->insert(string(text.c_str()));
  }
  return true;
}

// The part after the first dot of this host's full name ("" when none).
string localDomain() {
  char buf[256];
  if (getDomain(buf, sizeof buf) < 0) return string();
  // Normalised like the host names it is compared with.
  return normalName(buf);
}

// True when `shortName` has no dot and `full` is shortName + "." + domain.
bool shortMatchesFull(const string& shortName, const string& full, const string& domain) {
  if (shortName.find('.') >= 0 || full.find('.') < 0 || domain.empty()) return false;
  return full == shortName + "." + domain;
}

}  // namespace

// A null or empty path removes the table. The file is read before the lock is taken, so lookups go
// on meanwhile, and on an error the table in use and the remembered system answers both stay.
VdError* setHostsFile(const char* path) {
  std::shared_ptr<HostsTable> next;
  if (path && *path) {
    next = std::make_shared<HostsTable>();
    if (VdError* err = readTable(path, next.get())) return err;
  }
  {
    std::lock_guard<std::mutex> hold(state().lock);
    state().table = next;
  }
  clearSystemLookups();
  return nullptr;
}

string hostsFilePath() {
  std::shared_ptr<const HostsTable> t = table();
  return t ? t->path : string();
}

// A table entry hides the system's answer; the two are not merged. Either output may be null.
bool resolveName(const char* name, string* canonical, SimpleVector<string>* addresses) {
  if (!name || !*name) return false;
  Address numeric;
  if (numeric.parse(name)) {
    if (addresses) addresses->insert(numeric.text());
    // A numeric address succeeds even when nobody has a name for it: its own text then serves as
    // the canonical name. The reverse lookup is made only when `canonical` is wanted.
    if (canonical && !resolveAddress(name, canonical)) *canonical = numeric.text();
    return true;
  }
  string key = normalName(name);
  if (key.empty()) return false;
  std::shared_ptr<const HostsTable> t = table();
  if (t && tableByName(*t, key, canonical, addresses)) return true;
  return systemByName(key, canonical, addresses);
}

// Looks in the table alone, so it never waits for the system's resolver.
bool hostsFileName(const char* name, string* canonical) {
  string key = normalName(name ? name : "");
  if (key.empty()) return false;
  std::shared_ptr<const HostsTable> t = table();
  return t && tableByName(*t, key, canonical, nullptr);
}

bool resolveAddress(const char* address, string* canonical) {
  Address a;
  if (!address || !a.parse(address)) return false;
  std::shared_ptr<const HostsTable> t = table();
  if (t && tableByAddress(*t, a, canonical)) return true;
  return systemByAddress(a, canonical);
}

// Looks the address up, then looks up the name found and requires the address among the results,
// so a reverse record alone is not enough. `canonical` must not be null and may be filled even
// when the answer is false.
bool confirmedName(const char* address, string* canonical) {
  if (!resolveAddress(address, canonical)) return false;
  SimpleVector<string> addresses(0, 4);
  if (!resolveName(canonical->c_str(), nullptr, &addresses)) return false;
  for (int i = 0; i < addresses.size(); ++i) {
    // A comparison of texts, so `address` has to be in the standard spelling: "::1" matches,
    // "0:0:0:0:0:0:0:1" does not.
    if (strcmp(addresses[i].c_str(), address) == 0) return true;
  }
  return false;
}

// Scopes nest on one thread: each puts back the one it found, so they must end on the thread that
// made them, in reverse order.
CachedLookupsOnly::CachedLookupsOnly() : previous_(t_cached_only) { t_cached_only = this; }
CachedLookupsOnly::~CachedLookupsOnly() { t_cached_only = previous_; }

// Always gives a name to work with: one that does not resolve comes back normalised, and null
// gives "".
string canonicalHostName(const char* name) {
  string canonical;
  if (name && resolveName(name, &canonical, nullptr)) return canonical;
  return normalName(name ? name : "");
}

// Zero means the same host and 1 a different one; it gives no order for sorting. A null or empty
// name equals nothing, not even another empty one.
int nameCompare(const char* a, const char* b) {
  if (!a || !b || !*a || !*b) return 1;
  string ca = canonicalHostName(a);
  string cb = canonicalHostName(b);
  if (stricmp(ca.c_str(), cb.c_str()) == 0) return 0;
  string domain = localDomain();
  // Either side may be the short one. With the domain "example.com", "n1" equals "n1.example.com"
  // but not "n1.other.org".
  if (shortMatchesFull(ca, cb, domain) || shortMatchesFull(cb, ca, domain)) return 0;
  return 1;
}

string officialHostName(const char* hostname) {
  // A name given by the caller or the environment is only normalised, not resolved; the system's
  // own host name below goes through the resolver.
  if (hostname && *hostname) return normalName(hostname);
  // Read here too, so that a program without a configuration names its
  // host as one with a configuration does (docs/hosts.md).
  const char* env = getenv("VANDL_HOSTNAME");
  if (env && *env) return normalName(env);
  char buf[256] = {};
  // The last byte is kept back and stays zero, since gethostname need not terminate a name it cuts
  // short.
  if (gethostname(buf, sizeof buf - 1) != 0) return string();
  return canonicalHostName(buf);
}

VdError* checkOwnHostName(const char* name) {
  // No outputs are asked for, so a numeric name passes at once without any lookup.
  if (name && *name && resolveName(name, nullptr, nullptr)) return nullptr;
  string hosts = hostsFilePath();
  string where = hosts.empty() ? string("no HOSTS_FILE is set")
                               : string("it is not in HOSTS_FILE ") + hosts;
  return new VdError(1, D_ALWAYS | D_NOHEADER,
                     "This host's name \"%s\" resolves to no address: %s and the system's resolver does not know "
                     "it. Name the host with HOSTNAME or VANDL_HOSTNAME and give that name an address.",
                     name ? name : "", where.c_str());
}

// BIND_ADDRESS goes before HOSTNAME. With neither, the empty binding stored below clears an
// earlier one; on an error the earlier one stays.
VdError* setLocalBinding(const char* hostname, const char* bindAddress) {
  Binding next;
  const char* setting = nullptr;
  const char* value = nullptr;
  if (bindAddress && *bindAddress) {
    setting = "BIND_ADDRESS";
    value = bindAddress;
  } else if (hostname && *hostname) {
    setting = "HOSTNAME";
    value = hostname;
  }
  if (value) {
    SimpleVector<string> addresses(0, 4);
    // Only the first address found is bound to, and it decides the address family.
    if (!resolveName(value, nullptr, &addresses) || addresses.size() < 1 ||
        !next.address.parse(addresses[0].c_str())) {
      return new VdError(1, D_ALWAYS | D_NOHEADER, "%s = %s: no address is known for it", setting, value);
    }
    next.set = true;
  }
  // Taken only after resolving: resolveName locks the same mutex through table(), and holding it
  // there would block this thread on itself.
  std::lock_guard<std::mutex> hold(state().lock);
  state().binding = next;
  return nullptr;
}

// False, with the outputs untouched, when no binding is set. The socket address is written only
// when both `sa` and `len` are given.
bool localBindAddress(string* address, struct sockaddr_storage* sa, socklen_t* len) {
  Binding b;
  {
    std::lock_guard<std::mutex> hold(state().lock);
    b = state().binding;
  }
  if (!b.set) return false;
  if (address) *address = b.address.text();
  if (sa && len) {
    // Also leaves the port zero; a caller that needs a particular port fills it in afterwards.
    memset(sa, 0, sizeof *sa);
    if (b.address.family == AF_INET) {
      auto* sin = reinterpret_cast<struct sockaddr_in*>(sa);
      sin->sin_family = AF_INET;
      memcpy(&sin->sin_addr, b.address.bytes, 4);
      *len = sizeof(*sin);
    } else {
      auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(sa);
      sin6->sin6_family = AF_INET6;
      memcpy(&sin6->sin6_addr, b.address.bytes, 16);
      *len = sizeof(*sin6);
    }
  }
  return true;
}

}  // namespace vd
