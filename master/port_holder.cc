#include "master/port_holder.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace mst {

namespace {

constexpr int kListen = 0x0A;  // TCP_LISTEN in /proc/net/tcp

// True when the local address field `hex` of /proc/net/tcp (the address
// word in host order, as the kernel prints it) or tcp6 is every address
// or, for tcp, `wanted` (an in_addr's s_addr; 0 takes any).
bool addressMatches(const std::string& hex, bool six, uint32_t wanted) {
  if (hex.find_first_not_of('0') == std::string::npos) return true;
  if (six) return wanted == 0;
  return wanted == 0 || static_cast<uint32_t>(strtoul(hex.c_str(), nullptr, 16)) == wanted;
}

// The inode of a socket listening on `port` at `wanted` in the table at
// `path`; 0 when there is none.
unsigned long listeningInode(const char* path, bool six, uint32_t wanted, int port) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    if (strtol(local.c_str() + colon + 1, nullptr, 16) == port && strtol(state.c_str(), nullptr, 16) == kListen &&
        addressMatches(local.substr(0, colon), six, wanted)) {
      return inode;
    }
  }
  return 0;
}

// True when one of `pid`'s descriptors is the socket `inode`.
bool holdsSocket(const std::string& pid, unsigned long inode) {
  std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[PATH_MAX];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (wanted == target) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

}  // namespace

PortHolder portHolder(const std::string& address, int port) {
  PortHolder holder;
  in_addr wanted{};
  if (!address.empty() && inet_pton(AF_INET, address.c_str(), &wanted) != 1) wanted.s_addr = 0;
  unsigned long inode = listeningInode("/proc/net/tcp", false, wanted.s_addr, port);
  if (inode == 0) inode = listeningInode("/proc/net/tcp6", true, wanted.s_addr, port);
  if (inode == 0) return holder;
  DIR* proc = opendir("/proc");
  if (!proc) return holder;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (!holdsSocket(e->d_name, inode)) continue;
    holder.pid = atoi(e->d_name);
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::getline(comm, holder.command);
    break;
  }
  closedir(proc);
  return holder;
}

std::string describePortHolder(const std::string& address, int port) {
  PortHolder h = portHolder(address, port);
  std::string text = "Port " + std::to_string(port) + " is held by ";
  if (h.pid < 0) return text + "a process this master cannot see.";
  return text + (h.command.empty() ? "an unnamed program" : h.command) + " (process " + std::to_string(h.pid) + ").";
}

}  // namespace mst
