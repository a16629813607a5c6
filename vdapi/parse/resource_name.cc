/*
 * Tests the first character apart from the rest, since digits and underscores may follow a letter
 * but not lead.
 */
#include "vdapi/parse/resource_name.h"

namespace {
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

int IsAValidConsumableResourceName(const char* name) {
  if (name == nullptr || !isLetter(name[0])) {
    return 0;
  }
  int n = 1;
  for (; name[n] != '\0'; n++) {
    char c = name[n];
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '_') {
      return 0;
    }
    // n is an index: 62 is the 63rd character and passes, 63 is refused.
    if (n >= vd::kMaxResourceName) {
      return 0;
    }
  }
  return 1;
}
