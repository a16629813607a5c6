/*
 * Takes a semaphore shared for a read and exclusively for anything else, with a trace line before
 * and after the wait when lock debugging is on.
 */
#include "schedd/tree_lock.h"

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace schedd {

void treeLock(Semaphore& lock, vd::LockMode mode, const char* fn, const char* name, const char* prefix) {
  // Asked once, so both trace lines appear or neither does.
  bool traced = vd::debugEnabled(D_LOCKING);
  bool share = mode == vd::LockMode::kRead;
  if (traced) {
    string what = string(share ? "Attempting to get share of " : "Attempting to get ") + name;
    vd::valueTrace(lock, fn, what.c_str(), prefix);
  }
  if (share) {
    lock.pr();
  } else {
    lock.p();
  }
  if (traced) {
    string what = string(share ? "Got share of " : "Got ") + name + " lock";
    vd::valueTrace(lock, fn, what.c_str(), prefix);
  }
}

}  // namespace schedd
