// The conversion signature of a printf format: which argument types it reads,
// in argument order. Two texts for one catalogue message are interchangeable
// only when their signatures are equal; a catalogue text that reads "%2$c"
// where the program passes a string, or "%s" where it passes an int, would
// read the wrong type from the argument list.
//
// Plain C++ with no library dependencies: the catalogue extractor, a build
// tool, compiles this file too, so the build and the run time agree on what
// "the same signature" means.
#ifndef VDAPI_LOG_FORMAT_SIGNATURE_H
#define VDAPI_LOG_FORMAT_SIGNATURE_H

#include <string>

namespace vd {

// Computes the signature of `fmt` into *sig, one letter per argument in
// argument order:
//   i int (c d i o u x X, with or without h/hh; also a '*' width or precision)
//   l long, q long long, j intmax_t, z size_t, t ptrdiff_t,
//   f double, F long double, s char*, S wchar_t*, C wint_t, p void*,
//   '-' an argument that a positional format does not use.
// Returns true when the format is sound. Returns false (and *sig is
// unspecified) for an unknown or incomplete conversion, "%n" (it writes
// through an argument, which no message needs), positional and plain
// conversions mixed in one format, or one argument read as two types.
// Thread-safe; never allocates more than the signature.
bool formatSignature(const char* fmt, std::string* sig);

// True when both formats are sound and read the same argument types.
bool sameSignature(const char* a, const char* b);

}  // namespace vd

#endif
