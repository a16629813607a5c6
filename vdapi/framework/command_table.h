// A daemon's command table: one entry per command code, each a name and
// a driver (CommandDriver<X>::run). The daemon fills it during start-up,
// before any listener runs, and does not change it afterwards, so the
// connection threads read it without a lock.
#ifndef VDAPI_FRAMEWORK_COMMAND_TABLE_H
#define VDAPI_FRAMEWORK_COMMAND_TABLE_H

#include "vdapi/base/vd_string.h"
#include "vdapi/net/command_codes.h"

class Machine;
class VdStream;

typedef int (*CommandDriverFn)(VdStream& stream, Machine* machine, void* data);

struct CommandTableEntry {
  string name;
  CommandDriverFn run = nullptr;  // null: the code is not served
};

class CommandTable {
 public:
  static constexpr int kSize = vd::kCommandTableSize;

  // Installs `run` under `name` for `code`; false for a code outside 0..255.
  bool set(int code, const char* name, CommandDriverFn run);
  // The entry of `code`, null for a code outside 0..255.
  const CommandTableEntry* entry(int code) const;
  // Empties every entry.
  void clear();

 private:
  CommandTableEntry entries_[kSize];
};

#endif
