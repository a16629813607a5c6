#include "vdapi/base/hosts.h"

#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Lower case, no trailing dots.
void normalize(string& name) {
  name.strlower();
  int n = name.length();
  while (n > 0 && name[n - 1] == '.') --n;
  if (n != name.length()) name = name.substr(0, n);
}

// The resolver's canonical name for `host`, or "" when it has none.
string canonicalName(const char* host) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return string();
  string canon(found->ai_canonname);
  freeaddrinfo(found);
  return canon;
}

string ownHostName() {
  char host[HOST_NAME_MAX + 1];
  if (gethostname(host, sizeof host) != 0) return string();
  host[HOST_NAME_MAX] = '\0';
  return string(host);
}

const string& localDomain() {
  // Computed once: the host's domain does not change under a running daemon,
  // and listings call this for every row.
  static const string domain = [] {
    string host = ownHostName();
    if (host.find('.') < 0) {
      string canon = canonicalName(host.c_str());
      if (canon.find('.') >= 0) host = canon;
    }
    normalize(host);
    int dot = host.find('.');
    return dot < 0 ? string() : host.substr(dot + 1);
  }();
  return domain;
}

bool allDigits(const char* begin, const char* end) {
  if (begin == end) return false;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

int getDomain(char* buffer, int size) {
  if (!buffer || size < 1) return -1;
  return snprintf(buffer, static_cast<size_t>(size), "%s", localDomain().c_str());
}

string& vd::completeHostName(string& name, const char* domain) {
  normalize(name);
  if (!name.empty() && name.find('.') < 0 && domain && *domain) {
    name += '.';
    name += domain;
  }
  return name;
}

string& adjustHostName(string& name) { return vd::completeHostName(name, localDomain().c_str()); }

// canonicalName, asked once per name in a process: a command line may
// name one host in ten thousand job ids, and each lookup may wait on the
// system resolver. Only commands complete typed names, and their runs are
// short, so a remembered answer does not go stale. At most kRemembered
// names are kept; past them every lookup asks again.
string rememberedCanonicalName(const string& host) {
  constexpr size_t kRemembered = 1024;
  static std::mutex lock;
  static std::map<std::string, std::string> known;
  std::string key(host.c_str());
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = known.find(key);
    if (it != known.end()) return string(it->second.c_str());
  }
  string canon = canonicalName(host.c_str());
  std::lock_guard<std::mutex> g(lock);
  if (known.size() < kRemembered) known.emplace(key, canon.c_str());
  return canon;
}

string& formFullHostname(string& name) {
  normalize(name);
  if (name.empty() || name.find('.') >= 0) return name;
  string canon = rememberedCanonicalName(name);
  normalize(canon);
  if (canon.find('.') >= 0) {
    name = canon;
    return name;
  }
  return adjustHostName(name);
}

char* vd::trimDomain(char* name, int flag, const char* domain) {
  if (!name) return nullptr;
  if (flag == 1) {
    char* dot = strchr(name, '.');
    if (dot) *dot = '\0';
    return name;
  }
  size_t dlen = domain ? strlen(domain) : 0;
  size_t nlen = strlen(name);
  if (dlen == 0 || nlen <= dlen + 1) return name;
  char* tail = name + nlen - dlen - 1;
  if (*tail == '.' && strcasecmp(tail + 1, domain) == 0) *tail = '\0';
  return name;
}

char* trim_domain(char* name, int flag) { return vd::trimDomain(name, flag, localDomain().c_str()); }

char* chop_domain(char* id) {
  if (!id) return nullptr;
  const char* end = id + strlen(id);
  char* stepDot = strrchr(id, '.');
  if (!stepDot || !allDigits(stepDot + 1, end)) return id;
  size_t jobDot = static_cast<size_t>(stepDot - id);
  while (jobDot > 0 && id[jobDot - 1] != '.') --jobDot;
  if (jobDot < 2) return id;  // no host part before the job number
  --jobDot;                   // now at the dot before the job number
  if (!allDigits(id + jobDot + 1, stepDot)) return id;
  char* hostDot = static_cast<char*>(memchr(id, '.', jobDot));
  if (hostDot) memmove(hostDot, id + jobDot, static_cast<size_t>(end - (id + jobDot)) + 1);
  return id;
}

const string& vd::localFullHostName() {
  static const string full = [] {
    string host = ownHostName();
    formFullHostname(host);
    return host;
  }();
  return full;
}
