/*
 * Keeps the steps queued to a machine and pairs each list entry with one step reference, taken on
 * enqueue and given back on dequeue.
 */
#include "schedd/schedd_machine.h"

#include <algorithm>

#include "schedd/schedd_step.h"

ScheddMachine::ScheddMachine(const string& name) : VdMachine(name) {}

ScheddMachine::~ScheddMachine() = default;

void ScheddMachine::scanQueuedSteps(void (*fn)(ScheddStep*)) {
  static const char* const kFn = "virtual void ScheddMachine::scanQueuedSteps(void (*)(ScheddStep*))";
  std::vector<ScheddStep*> copy;
  {
    std::lock_guard<std::mutex> g(queued_lock_);
    copy = queued_;
    // The extra reference keeps a step alive for the second loop even if `fn` or another thread
    // dequeues it.
    for (ScheddStep* s : copy) s->get_stepRef(kFn);
  }
  for (ScheddStep* s : copy) fn(s);
  for (ScheddStep* s : copy) s->rel_stepRef(kFn);
}

void ScheddMachine::enqueueStep(ScheddStep* s) {
  // Taken before the entry is visible, so a concurrent dequeue cannot release it first.
  s->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
  std::lock_guard<std::mutex> g(queued_lock_);
  queued_.push_back(s);
}

void ScheddMachine::dequeueStep(ScheddStep* s) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(queued_lock_);
    auto it = std::find(queued_.begin(), queued_.end(), s);
    if (it != queued_.end()) {
      queued_.erase(it);
      removed = true;
    }
  }
  // Only a removed entry had a reference to give back.
  if (removed) s->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}

int ScheddMachine::queuedCount() {
  std::lock_guard<std::mutex> g(queued_lock_);
  return static_cast<int>(queued_.size());
}
