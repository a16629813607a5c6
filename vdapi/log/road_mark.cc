/*
 * Writes a hop, a step and the current time as one debug line.
 */
#include "vdapi/log/road_mark.h"

#include <sys/time.h>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace vd {

void roadMark(const char* hop, const char* step) {
  if (!debugEnabled(D_DEVELOPMENT)) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  // The padding matters: 5 s and 42 us print as 5.000042, not 5.42.
  dprintfx(D_DEVELOPMENT, "Road mark %s %s %ld.%06ld\n", hop, step != nullptr && *step != '\0' ? step : "-",
           static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
}

}  // namespace vd
