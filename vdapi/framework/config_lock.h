// The framework's configuration lock. Transactions run their do_command
// holding it for read (TransAction::reExecute); a reconfiguration, and the
// transactions that change configuration-dependent state (a drain, a
// flush, a new central manager), take it for write. One per process.
#ifndef VDAPI_FRAMEWORK_CONFIG_LOCK_H
#define VDAPI_FRAMEWORK_CONFIG_LOCK_H

#include "vdapi/sync/semaphore.h"

namespace vd {

// The lock; lives as long as the program. Any thread.
SemaphoreConfig& frameworkConfigLock();

// For a transaction that needs the write lock in log_trans_start: gives
// up the read hold reExecute took and takes the write lock, tracing both
// with `fn` (its own signature text). swapToRead is the way back, for its
// log_trans_end.
void swapConfigToWrite(const char* fn);
void swapConfigToRead(const char* fn);

// For a transaction that waits for work another thread does under the
// read lock (an answer a queue thread brings): gives up every read hold
// the calling thread has for the scope and takes them back at its end,
// after any writer that waited meanwhile has run. Without it a writer
// waiting for this thread's share would hold back the very thread it
// waits for. Traced as the lock's other takes and releases, with `fn`.
class ConfigReadYield {
 public:
  explicit ConfigReadYield(const char* fn);
  ~ConfigReadYield();
  ConfigReadYield(const ConfigReadYield&) = delete;
  ConfigReadYield& operator=(const ConfigReadYield&) = delete;
  // The holds given up.
  int yielded() const { return held_; }

 private:
  const char* fn_;
  int held_;
};

}  // namespace vd

#endif
