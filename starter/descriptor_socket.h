// The descriptor socket <COMM>/.<pid>_pos_sun: a process of a parallel
// step's environment connects, writes one command word (76 PassOpenSocket
// or 130 SpawnParallelTaskManagerCmd, host order) and then passes one open
// descriptor with sendmsg; the starter hands it to the job manager.
// Nothing is written back. Served on the starter's loop, one connection
// per readiness, and re-armed after each.
//
// Security: the socket is 0666 (the step's processes run as its owner),
// so every connection is checked: the peer (SO_PEERCRED) must be the job
// owner or uid 0, the control message must be exactly one SCM_RIGHTS
// descriptor, not truncated, and the check data two zero bytes. A
// descriptor that is not handed on is closed.
#ifndef STARTER_DESCRIPTOR_SOCKET_H
#define STARTER_DESCRIPTOR_SOCKET_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "vdapi/base/vd_string.h"

class FileDesc;

class DescriptorSocket {
 public:
  static constexpr int kPassOpenSocket = 76;
  static constexpr int kSpawnParallelTaskManager = 130;

  // `handOn(fd, command)` takes the received descriptor over; `owner()`
  // gives the job owner's uid (-1 while unknown).
  DescriptorSocket(std::function<void(int, int)> handOn, std::function<uid_t()> owner);
  ~DescriptorSocket();
  DescriptorSocket(const DescriptorSocket&) = delete;
  DescriptorSocket& operator=(const DescriptorSocket&) = delete;

  // Opens the socket at `path` (mode 0666, owned by `uid`/`gid`) with
  // effective uid 0 and registers it with the loop. 0, or 1 with the
  // catalogued failure text in `error`.
  int enable(const std::string& path, uid_t uid, gid_t gid, string& error);
  // Accepts and serves one connection, then re-arms (or reopens) the
  // socket. The loop calls it when the socket is readable.
  void serveOne();
  const std::string& path() const { return path_; }

 private:
  static void ready(void* arg);
  // Receives the descriptor from `conn`; hands it on or closes it.
  void receiveOpenSocket(int conn, int command);
  bool peerAllowed(int conn);

  std::function<void(int, int)> hand_on_;
  std::function<uid_t()> owner_;
  FileDesc* socket_ = nullptr;
  std::string path_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

#endif
