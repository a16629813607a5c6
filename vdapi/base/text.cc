/*
 * C-string helpers for comparing, copying, parsing numbers, splitting arguments and fetching error
 * texts. The public functions handle a null text themselves, as empty, zero, null or failure.
 * Copied strings come from malloc through one helper that throws when memory runs out, so callers
 * release them with free; the dimension array alone comes from new[].
 */
#include "vdapi/base/text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

namespace {

const char* orEmpty(const char* text) { return text ? text : ""; }

// These two tests cover ASCII only and do not depend on the locale or on whether char is signed.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char* mallocCopy(const char* text, size_t n) {
  char* copy = static_cast<char*>(malloc(n + 1));
  if (!copy) throw std::bad_alloc();
  memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

}  // namespace

int strcmpx(const char* a, const char* b) { return strcmp(orEmpty(a), orEmpty(b)); }

int strncmpx(const char* a, const char* b, int n) {
  // Must precede the cast, which would turn -1 into a huge count and compare the whole strings.
  if (n <= 0) return 0;
  return strncmp(orEmpty(a), orEmpty(b), static_cast<size_t>(n));
}

int strlenx(const char* text) { return text ? static_cast<int>(strlen(text)) : 0; }

int stricmp(const char* a, const char* b) { return strcasecmp(orEmpty(a), orEmpty(b)); }

char* strlower(char* text) {
  if (!text) return nullptr;
  for (char* p = text; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  return text;
}

char* strdupx(const char* text) { return text ? mallocCopy(text, strlen(text)) : nullptr; }

// Clamps instead of wrapping: "3000000000" gives 2147483647. Text without a number gives 0, just
// like "0"; atoi32x tells the two apart.
int atoix(const char* text) {
  long long v = atoi64(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

long long atoi64(const char* text) {
  if (!text) return 0;
  // strtoll already saturates at the 64-bit bounds; errno is not needed.
  return strtoll(text, nullptr, 10);
}

int atoi32x(const char* text, int* status) {
  int dummy;
  if (!status) status = &dummy;
  *status = 1;
  // The status already says failure here, so each early return reports it; only full success
  // clears it.
  if (!text) return 0;
  const char* p = text;
  while (isBlank(*p)) ++p;
  const char* sign = p;
  if (*p == '+' || *p == '-') ++p;
  if (!isDigit(*p)) return 0;
  const char* digits = p;
  while (isDigit(*p)) ++p;
  // The number must reach the end of the text: " 12" is accepted, "12 " is not.
  if (*p != '\0') return 0;
  // Accumulate in 64 bits with an early stop, so any number of digits is safe.
  long long v = 0;
  for (const char* d = digits; d < p; ++d) {
    v = v * 10 + (*d - '0');
    // One above INT_MAX is let through because the sign is not applied yet: 2147483648 is valid
    // only as -2147483648, and the range test below refuses the positive one.
    if (v > static_cast<long long>(INT_MAX) + 1) return 0;
  }
  if (*sign == '-') v = -v;
  if (v > INT_MAX || v < INT_MIN) return 0;
  *status = 0;
  return static_cast<int>(v);
}

int IsStringOfDigits(const char* text) {
  if (!text || !*text) return 0;
  for (const char* p = text; *p; ++p) {
    if (!isDigit(*p)) return 0;
  }
  return 1;
}

int get_keyword_value_pair(const char* argument, char** keyword, char** value) {
  if (!argument || !keyword || !value) return 0;
  // Splits at the first "=", so "a=b=c" gives "a" and "b=c". Blanks around the keyword are
  // trimmed; the value is kept exactly and may be empty.
  const char* eq = strchr(argument, '=');
  if (!eq) return 0;
  const char* start = argument;
  const char* end = eq;
  while (start < end && isBlank(*start)) ++start;
  while (end > start && isBlank(end[-1])) --end;
  if (start == end) return 0;
  *keyword = mallocCopy(start, static_cast<size_t>(end - start));
  *value = mallocCopy(eq + 1, strlen(eq + 1));
  return 1;
}

// "4x4x2" gives 3 and the array {4, 4, 2}, which the caller releases with delete[]. Any malformed
// part gives 0 and a null array.
int parseDimension(const char* text, int** dimensions) {
  if (dimensions) *dimensions = nullptr;
  if (!text || !dimensions) return 0;
  int count = 1;
  for (const char* p = text; *p; ++p) {
    if (*p == 'x' || *p == 'X') ++count;
  }
  int* values = new int[count];
  const char* p = text;
  for (int i = 0; i < count; ++i) {
    long long v = 0;
    const char* start = p;
    while (isDigit(*p)) {
      v = v * 10 + (*p - '0');
      // Stops before v can overflow; the check below then rejects the value.
      if (v > INT_MAX) break;
      ++p;
    }
    bool last = i == count - 1;
    bool endOk = last ? *p == '\0' : (*p == 'x' || *p == 'X');
    // p == start catches an empty part, as in "4xx2" or an empty text.
    if (p == start || v > INT_MAX || !endOk) {
      delete[] values;
      return 0;
    }
    values[i] = static_cast<int>(v);
    if (!last) ++p;
  }
  *dimensions = values;
  return count;
}

// Counts the characters outside ASCII, so 0 means plain ASCII. The two bytes C3 A9 count as one.
int nls_verify_string(const char* /*program*/, const char* text) {
  if (!text) return 0;
  int count = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    ++count;
    // A lead byte takes its continuation bytes with it; a stray
    // continuation byte is a character of its own.
    bool lead = *p >= 0xC0;
    ++p;
    if (lead) {
      while ((*p & 0xC0) == 0x80) ++p;
    }
  }
  return count;
}

// Takes the words up to the next one starting with "-" and moves *argv there: from "a", "b", "-x"
// it returns "a", "b" and leaves *argv at "-x". With no such words it returns null and *argv stays
// put. The caller frees each word and the list.
char** get_strings(char*** argv) {
  if (!argv || !*argv) return nullptr;
  char** words = *argv;
  int n = 0;
  while (words[n] && words[n][0] != '-') ++n;
  if (n == 0) return nullptr;
  // calloc's extra zeroed slot is the list's null terminator.
  char** list = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (!list) throw std::bad_alloc();
  for (int i = 0; i < n; ++i) {
    try {
      list[i] = mallocCopy(words[i], strlen(words[i]));
    } catch (...) {
      for (int j = 0; j < i; ++j) free(list[j]);
      free(list);
      throw;
    }
  }
  *argv = words + n;
  return list;
}

// A plain cast could turn a huge value into a small one, 4294967296 into 0; here it becomes
// 2147483647.
int i64toi32(long long value) {
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

char* vd_linux_strerror_r(int error, char* buffer, int size) {
  if (!buffer || size < 1) return nullptr;
  // The GNU form may return a static text instead of filling its buffer,
  // so the text is always copied into the caller's with the caller's bound.
  char scratch[256];
  const char* text = strerror_r(error, scratch, sizeof scratch);
  snprintf(buffer, static_cast<size_t>(size), "%s", text ? text : "");
  return buffer;
}
