// Text comparison without regard to letter case, in the shape of the string
// vectors' compare function (SimpleVector<string>::find and locate).
#ifndef COMMON_CMP_NO_CASE_H
#define COMMON_CMP_NO_CASE_H

#include <strings.h>

#include "vdapi/base/vd_string.h"

// The C library's case-insensitive comparison of the two texts: below, at or
// above 0 as `a` sorts before, with or after `b`; 0 means equal. Any thread.
inline int CmpNoCase(const string& a, const string& b) { return strcasecmp(a.c_str(), b.c_str()); }

#endif
