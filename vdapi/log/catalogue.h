// The message catalogue "vandl.cat": an X/Open catalogue built from the
// defaults in the code (docs/catalogue.md). Having no catalogue is not an
// error: every message then prints its default text.
#ifndef VDAPI_LOG_CATALOGUE_H
#define VDAPI_LOG_CATALOGUE_H

#include <nl_types.h>

// Where the catalogue is installed; tried when the locale search fails.
#define VD_CATALOG_PATH "/usr/share/locale/C/LC_MESSAGES/vandl.cat"

// Value of a handle that names no catalogue.
#define VD_NO_CATALOG (reinterpret_cast<nl_catd>(-1))

// The catalogue handle that listing code looks its own texts up in. A
// program copies a printer's handle into it (Printer::catalogHandle). A
// program that defines its own `catd` (same type) replaces this one.
extern nl_catd catd;

// Opens the catalogue `name`: catopen(name, NL_CAT_LOCALE) (NLSPATH, then the
// locale's default places), and for a name without '/' then
// VD_CATALOG_PATH's folder. `program` and the int are kept for the caller's
// messages and change nothing. Returns the handle, or VD_NO_CATALOG when no
// catalogue was found; a search for the same name (and NLSPATH) that found
// nothing less than a second ago on this thread is not made again. The
// caller closes the handle with catclose.
nl_catd nls_init(const char* name, const char* program, int flags);

namespace vd {

// The text to format for message (set, number): the catalogue's text when
// `cat` holds it and it reads the same argument types as `def` (see
// format_signature.h), else `def`. A catalogue text that would read other
// types is never used, so a stale or foreign catalogue cannot make a
// message read the wrong arguments. The result lives as long as `cat` or
// `def`. Thread-safe.
const char* catalogText(nl_catd cat, int set, int number, const char* def);

}  // namespace vd

#endif
