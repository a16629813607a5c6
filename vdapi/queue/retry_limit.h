// The retry rule of an outbound class with a limit: each failed attempt
// adds one to the count; while the count is at most the limit the
// transaction is sent again. Limit n: at most n + 1 attempts.
#ifndef VDAPI_QUEUE_RETRY_LIMIT_H
#define VDAPI_QUEUE_RETRY_LIMIT_H

namespace vd {

struct RetryLimit {
  int attempts = 0;  // failed attempts so far
  int limit;         // below 0: no limit
  explicit RetryLimit(int n) : limit(n) {}
  // One more failure: true to try again.
  bool again() { return limit < 0 || ++attempts <= limit; }
  // Attempts made once given up: the limit plus one.
  int made() const { return attempts; }
};

}  // namespace vd

#endif
