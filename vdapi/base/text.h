// C-text helpers shared by every program: null-safe comparisons and copies,
// number readers with defined results for bad text, and the small parsers of
// command-line values. All are pure and may be called from any thread.
#ifndef VDAPI_BASE_TEXT_H
#define VDAPI_BASE_TEXT_H

#include <cstdint>

// strcmp/strncmp/strlen that take null as "". Never fail.
int strcmpx(const char* a, const char* b);
int strncmpx(const char* a, const char* b, int n);
int strlenx(const char* text);

// Case-insensitive strcmp (ASCII letters); null counts as "".
int stricmp(const char* a, const char* b);

// Lower-cases `text` in place (ASCII letters) and returns it; null gives null.
char* strlower(char* text);

// A malloc copy of `text` that the caller frees with free(); null for a null
// text. Throws std::bad_alloc when memory is exhausted.
char* strdupx(const char* text);

// The int value of a decimal text, as atoi reads it: leading blanks, a sign,
// digits up to the first other character. Text without a number ("abc",
// "", null) gives 0. A value outside the int range gives INT_MAX or INT_MIN
// (never a wrapped value).
int atoix(const char* text);

// The same for 64 bits (strtoll rules, saturating); null gives 0.
long long atoi64(const char* text);

// Reads a whole text as a 32-bit number: leading white space, one optional
// "+" or "-", then one or more digits and nothing else. *status is 0 on
// success and 1 when the text is no such number or does not fit 32 bits
// (the result is then 0). `status` may be null.
int atoi32x(const char* text, int* status);

// Non-zero when `text` is one or more decimal digits and nothing else.
int IsStringOfDigits(const char* text);

// Splits a "keyword=value" argument. Returns 1 when `argument` holds a "="
// with a non-empty keyword before it: *keyword is the text before the first
// "=" without surrounding blanks, *value everything after it, as typed.
// Both are new malloc texts that the caller frees. Returns 0 (and touches
// neither) otherwise. `argument` is never modified.
int get_keyword_value_pair(const char* argument, char** keyword, char** value);

// Reads a shape "XxYxZ" (any number of parts, split at "x" or "X", each one
// or more digits that fit an int). Returns the number of parts and sets
// *dimensions to a new int array of that many values (free with delete[]).
// A text that is not of this form gives 0 and *dimensions null.
int parseDimension(const char* text, int** dimensions);

// Number of characters of `text` outside the ASCII set (a UTF-8 sequence
// counts once, a stray byte above 0x7F once). 0 means the text is ASCII.
// `program` names the caller for its own message; it is not used here.
int nls_verify_string(const char* program, const char* text);

// Reads the words at *argv up to the first null word or word that begins
// with "-" and advances *argv past them. Returns a malloc'ed null-terminated
// array of malloc'ed copies (free each and the array with free()), or null
// when no word was read.
char** get_strings(char*** argv);

// Narrows to 32 bits, saturating: values above INT_MAX give INT_MAX (so an
// unlimited 64-bit limit stays unlimited), values below INT_MIN give INT_MIN.
int i64toi32(long long value);

// Writes the system's text for error number `error` into `buffer` of `size`
// bytes, cut to fit and always terminated. Returns `buffer`; null (and
// writes nothing) when `buffer` is null or `size` is below 1. Thread-safe.
char* vd_linux_strerror_r(int error, char* buffer, int size);

#endif
