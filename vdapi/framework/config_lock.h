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

}  // namespace vd

#endif
