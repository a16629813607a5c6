#include "kbdd/command_line.h"

#include <cstring>

namespace kbdd {

const char* usageLine() { return "Usage: Vandl_kbdd -f [-C <core dir>] -c <COMM>"; }

std::string parseCommandLine(int argc, char** argv, KbddOptions& out) {
  out = KbddOptions();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-f") == 0) {
      out.foreground = true;
    } else if (strcmp(a, "-C") == 0 || strcmp(a, "-c") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return std::string(a) + " needs a directory";
      (a[1] == 'C' ? out.coreDir : out.comm) = argv[++i];
    } else {
      return std::string("unknown option \"") + a + "\"";
    }
  }
  return "";
}

}  // namespace kbdd
