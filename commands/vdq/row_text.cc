#include "commands/vdq/row_text.h"

#include <stdarg.h>
#include <stdio.h>

std::string rowf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // Most rows fit a line's buffer: one formatting pass; a longer one is
  // formatted again into its full length.
  char line[256];
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    out.assign(line, static_cast<size_t>(n));
  } else if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}
