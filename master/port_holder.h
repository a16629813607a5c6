// Who holds a TCP port on this host, for the start-up check that finds a
// daemon's port taken: the listening socket's inode from /proc/net/tcp
// (and tcp6), then the process whose descriptors include it. A program
// that is not ours may hold it; naming it saves the administrator a
// search.
#ifndef MASTER_PORT_HOLDER_H
#define MASTER_PORT_HOLDER_H

#include <sys/types.h>

#include <string>

namespace mst {

struct PortHolder {
  pid_t pid = -1;       // -1 when no process could be seen
  std::string command;  // its /proc/<pid>/comm
};

// The process with a socket listening on `port` at the IPv4 `address`
// (numeric) or at every address; "" for `address` takes any listener of
// the port. pid -1 when none is listening or its owner cannot be seen
// (another namespace, no rights). Reads /proc only; any thread.
PortHolder portHolder(const std::string& address, int port);

// "Port N is held by COMMAND (process P)." or "Port N is held by a
// process this master cannot see." for the line the start-up check adds.
std::string describePortHolder(const std::string& address, int port);

}  // namespace mst

#endif
