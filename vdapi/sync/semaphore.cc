#include "vdapi/sync/semaphore.h"

Semaphore::Semaphore(int value, int count) : impl_(new SemInternal(value, count)) {}

Semaphore::~Semaphore() { delete impl_; }

void Semaphore::post_ready() { v(); }

void Semaphore::p() { impl_->writeLock(); }

void Semaphore::pr() { impl_->readLock(); }

void Semaphore::v() { impl_->release(); }

void Semaphore::v(Thread* thread) { impl_->release(thread); }

SemaphoreConfig::SemaphoreConfig() : Semaphore(new SemInternal(1, 0, true)) {}
