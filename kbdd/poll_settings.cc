/*
 * Turns the text of the polling settings into checked ints; both setting parsers share one strict
 * number parser and add their own range, writing the output after the last check has passed.
 */
#include "kbdd/poll_settings.h"

#include <cctype>
#include <climits>

namespace kbdd {

bool parseWholeNumber(const char* text, int* out) {
  if (!text) return false;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  long long v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + (*p - '0');
    // Lets 2147483648 through so that a minus sign can make it INT_MIN; stopping here also keeps a
    // long digit string from overflowing v.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  while (*p == ' ' || *p == '\t') ++p;
  if (*p) return false;
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parsePollingFrequency(const char* text, int* seconds) {
  int v = 0;
  if (!parseWholeNumber(text, &v) || v < 1 || v > INT_MAX / 1000) return false;
  *seconds = v;
  return true;
}

bool parsePollsPerUpdate(const char* text, int* polls) {
  int v = 0;
  if (!parseWholeNumber(text, &v) || v < 1) return false;
  *polls = v;
  return true;
}

}  // namespace kbdd
