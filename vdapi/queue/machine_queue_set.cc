#include "vdapi/queue/machine_queue_set.h"

#include "vdapi/model/vd_machine.h"

void destroyMachineQueueSet(MachineQueueSet* set) { delete set; }

MachineQueueSet& VdMachine::queueSet() {
  if (!queues_) queues_ = new MachineQueueSet;
  return *queues_;
}

int VdMachine::queueTransaction(const char*, int, OutboundTransAction*, SocketType, int) { return 0; }
int VdMachine::queueStreamMaster(OutboundTransAction*) { return 0; }
void VdMachine::deleteQueue(const char*, int, SocketType) {}
int VdMachine::attemptConnection(const char*, int, SocketType, int) { return 0; }
