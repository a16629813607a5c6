// The queue daemon's command table: one row per command code it serves.
// A row's driver comes with its transaction family; a row without one
// names the code but does not serve it (the framework closes the
// connection, nothing runs).
#ifndef SCHEDD_SCHEDD_COMMANDS_H
#define SCHEDD_SCHEDD_COMMANDS_H

#include "vdapi/framework/command_table.h"

struct ScheddCommandRow {
  int code;
  const char* name;
  CommandDriverFn run;  // null until its family lands
};

// The rows, in code order, and their number.
const ScheddCommandRow* scheddCommandRows(int* count);
// Installs every row in `table`.
void installScheddCommands(CommandTable& table);

#endif
