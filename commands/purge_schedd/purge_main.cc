// vdpurgeschedd -h <host>: purges the jobs of a failed queue daemon that the
// central manager has fenced off (docs/commands.md).
#include "commands/purge_schedd/purge_schedd.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"

namespace {

// A printer of the tool's: every message of D_ALWAYS, with the
// catalogue, one reference held.
Printer* toolPrinter(PrinterObj* out) {
  Printer* p = new VdPrinter(out, D_ALWAYS);
  p->catalog("vandl.cat", "vdpurgeschedd", 0);
  p->get_ref();
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  MyName = "vdpurgeschedd";
  PurgeSchedd* tool = new PurgeSchedd();
  Printer* err = toolPrinter(new PrinterToStderr());
  Printer* out = toolPrinter(new PrinterToStdout());
  tool->setPrinters(out, err);
  // Messages go to standard error until the report.
  Printer::setDefPrinter(err);
  int rc = tool->main(argc, argv);
  // Only a refusal before any thread of the tool's comes back here.
  tool->exit(rc);
}
