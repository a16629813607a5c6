// The machine daemon's inbound transactions: the queue daemon's step
// orders and the starters' requests. Each class reads its request, checks
// its sender against the step it names, and asks the step manager.
//
// Security: the transport's identity decides (InboundTransAction::peer()),
// never a name in a request. commandFilter refuses what the transport
// already shows (not a cluster daemon; a starter's request from anything
// but a daemon identity); the step checks run in do_command once the step
// id is read. A refusal logs the filter line and ends with status 0, so
// the connection closes and the sender sees its failure.
#ifndef STARTD_INBOUND_H
#define STARTD_INBOUND_H

#include "vdapi/framework/command_table.h"

namespace startd {

class StepManager;

// The step manager every transaction uses; set once before the listeners
// open.
void setInboundManager(StepManager* manager);

// Fills `table` with this daemon's commands.
void fillCommandTable(CommandTable& table);
// The master's orders and the keyboard datagram (master_orders.cc).
void addMasterOrders(CommandTable& table);
// The purge tool's 16 and 17, and the statistics 172 (tool_requests.cc);
// 17 replaces the queue daemon's entry.
void addToolRequests(CommandTable& table, StepManager* steps);

}  // namespace startd

#endif
