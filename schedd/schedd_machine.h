// ScheddMachine: the queue daemon's machine record, a VdMachine with the
// steps queued to the machine (each entry holds one step reference; a step
// may stand in the list more than once). The list has a lock of its own.
#ifndef SCHEDD_SCHEDD_MACHINE_H
#define SCHEDD_SCHEDD_MACHINE_H

#include <mutex>
#include <vector>

#include "vdapi/model/vd_machine.h"

class ScheddStep;

class ScheddMachine : public VdMachine {
 public:
  // `name` is the canonical name, or empty when the decoders make one.
  explicit ScheddMachine(const string& name);
  // Frees the list only; the steps are not touched.
  ~ScheddMachine() override;

  // Calls `fn` on each queued step in list order. The steps are copied,
  // each with a reference, under the list lock, and `fn` runs after the
  // lock is released: it may take the step lock (which every state change
  // takes before the list lock).
  virtual void scanQueuedSteps(void (*fn)(ScheddStep*));
  // Appends `s` with a step reference.
  virtual void enqueueStep(ScheddStep* s);
  // Removes the first entry that is `s`, then releases its reference.
  virtual void dequeueStep(ScheddStep* s);

  int queuedCount();

 private:
  std::mutex queued_lock_;
  std::vector<ScheddStep*> queued_;  // under queued_lock_
};

#endif
