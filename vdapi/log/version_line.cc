/*
 * Chooses a printer, makes it the default and sends one line through it.
 */
#include "vdapi/log/version_line.h"

#include "vdapi/log/build_info.h"
#include "vdapi/log/dprintf.h"

namespace vd {

void printVersionLine(const char* program, Printer* out) {
  if (!out) {
    // Initialised once: the catalogue keeps the first such call's program name, while the printed
    // line uses the current one.
    static Printer* const kept = [program] {
      Printer* p = new VdPrinter(new PrinterToStdout, D_ALWAYS);
      p->catalog("vandl.cat", program, 0);
      p->get_ref();
      return p;
    }();
    out = kept;
  }
  Printer::setDefPrinter(out);
  dprintfx(0x83, 1, 1, "%1$-16s %2$s  %3$s  %4$s  %5$s  %6$d\n", program ? program : "", kRelease, kBuildTag,
           kBuildDate, kBuildPlatform, 121);
}

}  // namespace vd
