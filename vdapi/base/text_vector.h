// Joining a list of texts into one C text, for the query records whose
// fields are plain char*. Pure; any thread.
#ifndef VDAPI_BASE_TEXT_VECTOR_H
#define VDAPI_BASE_TEXT_VECTOR_H

#include "vdapi/base/vd_string.h"

template <class T>
class Vector;

// The entries of `list` in order, joined by `separator` (null counts as
// ""), cut to at most `limit` characters; a limit below 0 means no limit.
// A null or empty list gives "". Returns a new malloc text that the caller
// frees with free(). Throws std::bad_alloc when memory is exhausted.
char* VectorStringToChar4(Vector<string>* list, const char* separator, int limit);

#endif
