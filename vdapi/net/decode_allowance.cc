/*
 * Keeps a per-uid sum and a total of the bytes held, both under one lock, so that checking the two
 * limits and adding to the two sums is one step. A successful take must be paired with a give of
 * the same uid and amount.
 */
#include "vdapi/net/decode_allowance.h"

#include <map>
#include <mutex>

#include "vdapi/net/wire_limits.h"

namespace vd {

namespace {

struct Allowance {
  std::mutex lock;
  long long total = 0;                // under lock
  std::map<uid_t, long long> by_uid;  // under lock; no entry for 0
};

Allowance& allowance() {
  static Allowance* a = new Allowance();  // outlives every stream
  return *a;
}

}  // namespace

bool takeDecodeAllowance(uid_t uid, long long bytes) {
  Allowance& a = allowance();
  std::lock_guard<std::mutex> g(a.lock);
  long long& mine = a.by_uid[uid];
  if (mine + bytes > kDecodeAllowancePerUser || a.total + bytes > kDecodeAllowanceAllUsers) {
    // The lookup above created a zero entry for a new uid; a refusal drops it again.
    if (mine == 0) a.by_uid.erase(uid);
    return false;
  }
  mine += bytes;
  a.total += bytes;
  return true;
}

void giveDecodeAllowance(uid_t uid, long long bytes) {
  if (bytes <= 0) return;
  Allowance& a = allowance();
  std::lock_guard<std::mutex> g(a.lock);
  auto it = a.by_uid.find(uid);
  if (it == a.by_uid.end()) return;
  it->second -= bytes;
  a.total -= bytes;
  if (it->second <= 0) a.by_uid.erase(it);
}

long long decodeAllowanceHeld() {
  Allowance& a = allowance();
  std::lock_guard<std::mutex> g(a.lock);
  return a.total;
}

}  // namespace vd
