// vdacctval: tells by its exit status whether an account is one of the
// accounts allowed to a user. Called as
//   vdacctval <word> <word> <account> <allowed account>...
// (the first two words are the caller's and are not examined); status 0
// when the account equals one of the allowed ones exactly, 255 otherwise.
// The master's version report calls it with -v alone.
#include <cstdlib>
#include <cstring>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/version_line.h"

// The program's system-call switch, kept for callers that look it up: it
// has nothing to switch and returns its argument.
extern "C" int SetSyscalls(int value) { return value; }

int main(int argc, char** argv) {
  const char* name = "vdacctval";
  MyName = name;
  // Only a call with "-v..." as its one argument is the version report:
  // an account that begins with "-v" is an account like any other.
  if (argc == 2 && strncmp(argv[1], "-v", 2) == 0) {
    Printer* out = new VdPrinter(new PrinterToStdout(), D_ALWAYS);
    out->catalog("vandl.cat", name, 0);
    vd::printVersionLine(name, out);
    exit(0);
  }
  for (int i = 4; i < argc; ++i) {
    if (strcmp(argv[3], argv[i]) == 0) exit(0);
  }
  exit(-1);
}
