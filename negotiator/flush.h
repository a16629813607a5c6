// The forced cancel (FlushMachines 169, administrators only): the named
// machines are flushed. A flushed machine reads as Down in every answer
// and takes no work; every step still holding one gets MachineFailure 2
// from its queue daemon's point of view, naming the flushed machines it
// holds, and its allocation on them is freed once that is answered 1. A
// flush ends when a machine daemon that started after it reports no
// running step: the daemon's spool and execute directories are clean only
// after such a restart. The marks live in the state file and in the model.
#ifndef NEGOTIATOR_FLUSH_H
#define NEGOTIATOR_FLUSH_H

#include <string>

#include "vdapi/framework/command_table.h"

class VdMachine;

namespace cm {

struct MachineRecord;

// Reads the flush marks from the state file (start-up). Caller holds the
// model lock for write.
void loadFlushes();
// A StartdUpdate `m` of `r` came: true when it ends r's flush, whose mark
// is then gone from the model; the caller clears it in the state file
// after the model lock is released (clearFlushMark). Caller holds the
// model lock for write.
bool reportEndsFlush(const MachineRecord& r, const VdMachine& m);
void clearFlushMark(const std::string& machine);

void addFlushRequest(CommandTable& table);

}  // namespace cm

#endif
