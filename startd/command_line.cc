#include "startd/command_line.h"

#include <cstring>

namespace startd {

const char* usageLine() { return "Usage: Vandl_startd -f [-d] [-C <core dir>] -c <COMM> | -v"; }

std::string parseCommandLine(int argc, char** argv, StartdOptions& out) {
  out = StartdOptions();
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "-f") == 0) {
      out.foreground = true;
    } else if (strcmp(a, "-d") == 0) {
      out.drained = true;
    } else if (strcmp(a, "-v") == 0) {
      out.version = true;
    } else if (strcmp(a, "-C") == 0 || strcmp(a, "-c") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return std::string(a) + " needs a directory";
      (a[1] == 'C' ? out.coreDir : out.comm) = argv[++i];
    } else {
      return std::string("unknown option \"") + a + "\"";
    }
  }
  return "";
}

}  // namespace startd
