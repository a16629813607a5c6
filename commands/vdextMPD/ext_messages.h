// The messages of vdextMPD: catalogue texts of set 40 (vd::catalogText on
// the handle catopen gave, so a text that reads other argument types than
// its default is never used) written with the C library's stdio.
#ifndef COMMANDS_VDEXTMPD_EXT_MESSAGES_H
#define COMMANDS_VDEXTMPD_EXT_MESSAGES_H

#include <nl_types.h>

#include <cstdio>

namespace vd_ext {

// The program name every message starts with.
extern const char* const kProgram;

// Opens "vandl.cat" in the locale's way (after setlocale(LC_ALL, "")).
// No catalogue is no error: every text is then its default.
void openCatalogue();
// The handle, (nl_catd)-1 when none was opened.
nl_catd catalogue();

// Writes `text` (a vd::catalogText result) with the values to `out`.
void say(FILE* out, const char* text, ...);

}  // namespace vd_ext

#endif
