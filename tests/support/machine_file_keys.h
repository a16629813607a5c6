// The lines of a scripted machine file (docs/vdpeer.md) that describe what a
// machine daemon reports beyond plain fields: consumable resources,
// adapters, the CPU manager with its MCMs, the run policy's expressions
// and the machine mode.
//
//   resource = NAME TOTAL [IN_USE [FROM_STARTD [GENERATED]]]
//   adapter = KIND key=value ...   KIND plain, multilink, switch or aggregate
//   member = KIND key=value ...    an adapter of the last aggregate
//   cpu_manager = LIST    cpu_manager_used = LIST    mcm = N LIST [USED_LIST]
//   START = EXPR ... KILL = EXPR    machine_mode = TEXT
//
// Adapter keys: name, type (network type), interface, address, state (up
// or down), multilink (a,b); for a switch adapter also network_id, lid,
// fabric, connections (1,0), windows, in_use, bad (counts of windows),
// exclusive (0 or 1), rcxt, free_rcxt. A switch adapter without
// `connections` gets one connection, up when its state is.
#ifndef TESTS_SUPPORT_MACHINE_FILE_KEYS_H
#define TESTS_SUPPORT_MACHINE_FILE_KEYS_H

#include <string>

class VdMachine;

namespace vd_test {

// Applies one such line to `m`. True when `key` is one of them; *why then
// says what was wrong with the value ("" when it was taken).
bool machineFileKey(VdMachine* m, const std::string& key, const std::string& value, std::string* why);

}  // namespace vd_test

#endif
