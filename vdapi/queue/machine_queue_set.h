// The outbound queues one machine keeps, one per (service, port, socket
// type). The set is made by VdMachine::queueSet on first use and
// destroyed with the machine.
#ifndef VDAPI_QUEUE_MACHINE_QUEUE_SET_H
#define VDAPI_QUEUE_MACHINE_QUEUE_SET_H

class MachineQueueSet {
 public:
  MachineQueueSet() = default;
  MachineQueueSet(const MachineQueueSet&) = delete;
  MachineQueueSet& operator=(const MachineQueueSet&) = delete;
};

// Settles and frees a machine's queues; null does nothing.
void destroyMachineQueueSet(MachineQueueSet* set);

#endif
