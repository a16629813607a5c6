// The -X option of the job control commands: one cluster name, which
// sends the request to that cluster instead of the local central manager.
#ifndef COMMANDS_SUPPORT_CLUSTER_NAME_H
#define COMMANDS_SUPPORT_CLUSTER_NAME_H

#include <string>

namespace vd {

class CommandFrame;

// Reads the name that follows -X; on entry *argv points at the word after
// the option and is left behind the name. No word, or a word beginning with
// '-', prints message 5, 6 and the usage; the reserved words "all" and
// "any" (exactly: "ALL" is a name) print message 1, 123 naming the word and
// the usage. Both end the run with status 1 through `frame`, whose
// earlyOptions gave the usage.
std::string readClusterName(CommandFrame& frame, char*** argv);

}  // namespace vd

#endif
