#include "commands/vdextMPD/ext_messages.h"

#include <locale.h>

#include <cstdarg>

namespace vd_ext {

const char* const kProgram = "vdextMPD";

namespace {
nl_catd handle = reinterpret_cast<nl_catd>(-1);
}

void openCatalogue() {
  setlocale(LC_ALL, "");
  handle = catopen("vandl.cat", NL_CAT_LOCALE);
}

nl_catd catalogue() { return handle; }

void say(FILE* out, const char* text, ...) {
  va_list ap;
  va_start(ap, text);
  // The text's conversions are those of its default (vd::catalogText).
  vfprintf(out, text, ap);
  va_end(ap);
}

}  // namespace vd_ext
