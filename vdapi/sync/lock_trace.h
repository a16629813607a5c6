// The traced lock calls and their scoped guards, one pair per family of
// lock trace. Every lock the system's own code takes goes through these, so
// that each take is one "Attempting" line, the take, one "Got" line, and
// each release its release line, all at D_LOCKING. `fn` is the signature
// text of the function that takes the lock ("int Machine::getLastKnownVersion()").
// With D_LOCKING off no line is formatted and no state text is computed.
#ifndef VDAPI_SYNC_LOCK_TRACE_H
#define VDAPI_SYNC_LOCK_TRACE_H

#include "vdapi/sync/semaphore.h"

namespace vd {

enum class LockMode { kRead, kWrite };

// Family 1: read/write locks named at the call ("protocol lock",
// "MachineSync", "interval timer synch"); the lines carry the state text
// and the number of shared locks.
void namedLock(Semaphore& lock, LockMode mode, const char* fn, const char* name);
void namedUnlock(Semaphore& lock, const char* fn, const char* name);

// Family 2: locks whose name is part of the text; the lines carry the value
// word. `name` is the text between the verb and ", value = %d": "jobid lock",
// "ScheddStep lock", "count_lock". A shared take says "Attempting to get
// share of NAME" and "Got share of NAME"; releases say "Releasing NAME".
// `prefix` goes in front of the whole line ("RES: " for reservation locks,
// else ""). valueTrace writes one free-form line of this family, for the
// texts that name the mode themselves ("Attempting to lock Job Queue
// Database for write"): PREFIX FN: WHAT, value = V.
void valueLock(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix = "");
void valueUnlock(Semaphore& lock, const char* fn, const char* name, const char* prefix = "");
void valueTrace(const Semaphore& lock, const char* fn, const char* what, const char* prefix = "");
// The tree locks of family 2 (a daemon's job and step trees, its
// reservations): their "Got" lines say "Got NAME lock" and "Got share of
// NAME lock"; the other lines are valueLock's. Released with valueUnlock.
void treeLock(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix = "");

// Family 3: the configuration lock. The release is done first and traced
// after, with the state the lock is left in.
void configLock(SemaphoreConfig& lock, LockMode mode, const char* fn);
void configUnlock(SemaphoreConfig& lock, const char* fn);

// Scoped forms: the constructor takes (traced), the destructor releases
// (traced). Not copyable; the guard must not outlive the lock.
class NamedLockGuard {
 public:
  NamedLockGuard(Semaphore& lock, LockMode mode, const char* fn, const char* name)
      : lock_(lock), fn_(fn), name_(name) { namedLock(lock_, mode, fn_, name_); }
  ~NamedLockGuard() { namedUnlock(lock_, fn_, name_); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  Semaphore& lock_;
  const char* fn_;
  const char* name_;
};

class ValueLockGuard {
 public:
  ValueLockGuard(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix = "")
      : lock_(lock), fn_(fn), name_(name), prefix_(prefix) { valueLock(lock_, mode, fn_, name_, prefix_); }
  ~ValueLockGuard() { valueUnlock(lock_, fn_, name_, prefix_); }
  ValueLockGuard(const ValueLockGuard&) = delete;
  ValueLockGuard& operator=(const ValueLockGuard&) = delete;

 private:
  Semaphore& lock_;
  const char* fn_;
  const char* name_;
  const char* prefix_;
};

class TreeLockGuard {
 public:
  TreeLockGuard(Semaphore& lock, LockMode mode, const char* fn, const char* name, const char* prefix = "")
      : lock_(lock), fn_(fn), name_(name), prefix_(prefix) { treeLock(lock_, mode, fn_, name_, prefix_); }
  ~TreeLockGuard() { valueUnlock(lock_, fn_, name_, prefix_); }
  TreeLockGuard(const TreeLockGuard&) = delete;
  TreeLockGuard& operator=(const TreeLockGuard&) = delete;

 private:
  Semaphore& lock_;
  const char* fn_;
  const char* name_;
  const char* prefix_;
};

class ConfigLockGuard {
 public:
  ConfigLockGuard(SemaphoreConfig& lock, LockMode mode, const char* fn) : lock_(lock), fn_(fn) {
    configLock(lock_, mode, fn_);
  }
  ~ConfigLockGuard() { configUnlock(lock_, fn_); }
  ConfigLockGuard(const ConfigLockGuard&) = delete;
  ConfigLockGuard& operator=(const ConfigLockGuard&) = delete;

 private:
  SemaphoreConfig& lock_;
  const char* fn_;
};

}  // namespace vd

#endif
