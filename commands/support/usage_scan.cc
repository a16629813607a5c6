#include "commands/support/usage_scan.h"

bool vd::asksShortUsage(char** argv) {
  for (char** w = argv; w != nullptr && *w != nullptr; ++w)
    if ((*w)[0] == '-' && (*w)[1] == '?') return true;
  return false;
}
