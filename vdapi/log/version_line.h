// The one-line version report that every program prints for -v.
#ifndef VDAPI_LOG_VERSION_LINE_H
#define VDAPI_LOG_VERSION_LINE_H

class Printer;

namespace vd {

// Makes `out` the default printer and prints, as catalogue message 1, 1
// with D_ALWAYS, D_NOHEADER and the catalogue bit, the program's name
// left-aligned in 16 columns and one blank, then the release, build tag,
// build date and build platform and the number 121, two blanks between
// each. With `out` null a standard-output VdPrinter with the catalogue
// opened is made (once, kept for the life of the process) and used. The
// caller exits afterwards; `out` stays the default.
void printVersionLine(const char* program, Printer* out);

}  // namespace vd

#endif
