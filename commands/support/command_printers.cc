#include "commands/support/command_printers.h"

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"

namespace {

// Binds `p` to the catalogue and takes the command's reference.
Printer* adopt(Printer* p, const char* program) {
  // No catalogue is no error: every message prints its default text.
  p->catalog("vandl.cat", program, 0);
  p->get_ref();
  return p;
}

}  // namespace

namespace vd {

CommandPrinters::CommandPrinters(const char* program, int set) {
  if (set & kWithQuiet) {
    if (PrinterToFile* devNull = makeDevNullPrinter()) quiet_ = adopt(new Printer(devNull, D_ALWAYS), program);
  }
  out_ = adopt(new VdPrinter(new PrinterToStdout(), D_ALWAYS), program);
  if (set & kWithStderr) err_ = adopt(new VdPrinter(new PrinterToStderr(), D_SEVERE), program);
  use(out_);
}

CommandPrinters::~CommandPrinters() { release(); }

void CommandPrinters::use(Printer* p) { Printer::setDefPrinter(p); }

void CommandPrinters::release() {
  use(nullptr);
  for (Printer** p : {&out_, &quiet_, &err_}) {
    if (*p) (*p)->rel_ref();
    *p = nullptr;
  }
}

}  // namespace vd
