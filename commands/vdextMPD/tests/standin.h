// The test stand-in for the cluster-technology client libraries: what
// libtq_cu.so (which holds the fixture and the last error) gives
// libtq_mc.so. The fixture is the file named by VD_MERROW_FIXTURE, one
// fact a line, fields separated by tabs, "-" for an empty text:
//   cluster <id> <name>                 the cluster ("IW": a workstation)
//   fail <call> <code> [<text>]         the call fails: cluster, session,
//                                       nodes, end
//   error nodes <code> [<text>]         the first node response's error
//   node <name>                         a peer node, in order
//   interface <node> <IPAddress> <Name> <DeviceName> <DeviceSubType> <LogicalID> <NetworkID>
//   fail interfaces <node> <code> [<text>]
//   error interfaces <node> <code> [<text>]
#ifndef COMMANDS_VDEXTMPD_TESTS_STANDIN_H
#define COMMANDS_VDEXTMPD_TESTS_STANDIN_H

#include <string>
#include <vector>

namespace standin {

// One line of the fixture, split at tabs.
typedef std::vector<std::string> Fact;

// Every line of the fixture, read once.
const std::vector<Fact>& facts();

// The first fact whose leading fields are `prefix`; null when none.
const Fact* find(const std::vector<std::string>& prefix);

// A field's text: "-" is empty.
std::string text(const std::string& field);

// Records the error that cu_get_error_1 gives next.
void setError(int code, const std::string& text);

}  // namespace standin

#endif
