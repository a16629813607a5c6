/*
 * Picks the newer of a step's two checkpoint files by modification time.
 */
#include "vdapi/proc/ckpt_files.h"

#include <sys/stat.h>

#include <string>

namespace vd {

int getCkptFileTag(const char* base) {
  struct stat s0, s1;
  std::string b = base ? base : "";
  bool has0 = stat((b + ".0").c_str(), &s0) == 0;
  bool has1 = stat((b + ".1").c_str(), &s1) == 0;
  if (!has0 && !has1) return -1;
  if (!has1) return 0;
  if (!has0) return 1;
  if (s1.st_mtim.tv_sec != s0.st_mtim.tv_sec) return s1.st_mtim.tv_sec > s0.st_mtim.tv_sec ? 1 : 0;
  // Nanoseconds decide only within the same second: 10 s 900 ns is older than 11 s 100 ns.
  return s1.st_mtim.tv_nsec > s0.st_mtim.tv_nsec ? 1 : 0;
}

}  // namespace vd
