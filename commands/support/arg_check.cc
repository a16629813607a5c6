/*
 * Runs a command's arguments through nls_verify_string and, at the first failure, prints one
 * message and ends the program.
 */
#include "commands/support/arg_check.h"

#include <stdlib.h>

#include "vdapi/base/text.h"
#include "vdapi/log/dprintf.h"

int NLS_CommandLineCheck(int argc, char** argv, const char* name) {
  // Starts at 0, so with main's own argv the program name is checked too.
  for (int i = 0; i < argc; i++) {
    int rc = nls_verify_string(name, argv[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

void vd::printNonAsciiArguments(const char* name) {
  dprintfx(0x83, 15, 89,
           "%1$s: 3861-297 The arguments of this command contain characters not in the ASCII character set. "
           "Exiting.\n",
           name);
}

void vd::requireAsciiArguments(int argc, char** argv, const char* name) {
  if (NLS_CommandLineCheck(argc, argv, name) == 0) return;
  printNonAsciiArguments(name);
  exit(1);
}
