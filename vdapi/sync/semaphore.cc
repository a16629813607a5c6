/*
 * Forwards takes and releases to impl_, which points at the embedded own_ or at an implementation
 * handed in.
 */
#include "vdapi/sync/semaphore.h"

Semaphore::Semaphore(int value, int count) : own_(value, count), impl_(&own_) {}

Semaphore::Semaphore(int value, int count, bool rereadWhileWriterWaits)
    : own_(value, count, rereadWhileWriterWaits), impl_(&own_) {}

Semaphore::Semaphore(SemInternal* impl) : own_(1, 0), impl_(impl) {}

Semaphore::~Semaphore() {
  // own_ is a member and ends with the Semaphore, so only a handed-in implementation is deleted.
  if (impl_ != &own_) delete impl_;
}

void Semaphore::post_ready() { v(); }

void Semaphore::p() { impl_->writeLock(); }

void Semaphore::pr() { impl_->readLock(); }

void Semaphore::v() { impl_->release(); }

void Semaphore::v(Thread* thread) { impl_->release(thread); }

SemaphoreConfig::SemaphoreConfig() : Semaphore(1, 0, true) {}
