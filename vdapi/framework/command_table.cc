/*
 * Stores and returns command entries by code, checking the range both ways; a valid code without a
 * driver still yields an entry, its `run` null.
 */
#include "vdapi/framework/command_table.h"

bool CommandTable::set(int code, const char* name, CommandDriverFn run) {
  if (code < 0 || code >= kSize) return false;
  entries_[code].name = name ? name : "";
  entries_[code].run = run;
  return true;
}

const CommandTableEntry* CommandTable::entry(int code) const {
  if (code < 0 || code >= kSize) return nullptr;
  return &entries_[code];
}

void CommandTable::clear() {
  for (CommandTableEntry& e : entries_) e = CommandTableEntry();
}
