#include "vdapi/base/text_vector.h"

#include <cstring>

#include "common/vector.h"
#include "vdapi/base/text.h"

char* VectorStringToChar4(Vector<string>* list, const char* separator, int limit) {
  string joined;
  int n = list ? list->size() : 0;
  for (int i = 0; i < n; ++i) {
    if (i > 0 && separator) joined += separator;
    joined += (*list)[i];
    // Stop early: a long list must not be copied whole only to be cut.
    if (limit >= 0 && joined.length() > limit) break;
  }
  if (limit >= 0 && joined.length() > limit) joined = joined.substr(0, limit);
  return strdupx(joined.c_str());
}
