// One inbound transaction served on a real record stream: a socket pair,
// the daemon's end run by the transaction on a thread of its own, the
// other end the test's, playing the machine daemon or the starter.
#ifndef SCHEDD_TESTS_PEER_EXCHANGE_H
#define SCHEDD_TESTS_PEER_EXCHANGE_H

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/framework/peer.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

namespace peer_test {

// A munge-proved user `user` (uid `uid`) on this cluster's node1.
inline vd::PeerIdentity provedUser(uid_t uid, const char* user) {
  vd::PeerIdentity p;
  p.method = vd::PeerMethod::kMunge;
  p.uid = uid;
  p.user = user;
  p.host = "node1";
  p.local = true;
  p.in_cluster = true;
  return p;
}

class Exchange {
 public:
  Exchange() {
    // A daemon ignores it too: a write to a peer that went away fails.
    signal(SIGPIPE, SIG_IGN);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    daemon_fd_.reset(new FileDesc(sv[0]));
    peer_fd_.reset(new FileDesc(sv[1]));
    daemon_.reset(new VdStream(daemon_fd_.get()));
    peer_.reset(new VdStream(peer_fd_.get()));
  }
  ~Exchange() { join(); }

  // Runs transaction T for `machine` on the daemon's end.
  template <class T>
  void serve(Machine* machine) {
    thread_ = std::thread([this, machine] {
      vd::PeerScope scope(proved_);
      T t(*daemon_, machine);
      t.do_command();
      status_ = t.status();
    });
  }
  // The protocol version the peer's header claimed, on the daemon's end.
  void claimVersion(int version) { daemon_->setPeerVersion(version); }
  // The identity the daemon's end proved for its peer (not owned).
  void provePeer(const vd::PeerIdentity* peer) {
    daemon_->setPeerIdentity(peer);
    proved_ = peer;
  }
  // The daemon's end, for an outbound transaction the test runs itself.
  VdStream* daemonStream() { return daemon_.get(); }
  // The test's end of the connection.
  VdStream& peer() { return *peer_; }
  // Writes the request with `write`, then ends its record.
  void request(const std::function<void(VdStream&)>& write) {
    peer_->encode();
    write(*peer_);
    ASSERT_TRUE(peer_->endofrecord(1));
  }
  // Reads one acknowledgement; -100 when none came.
  int answer() {
    int v = -100;
    if (!vd::receiveAck(*peer_, v)) return -100;
    return v;
  }
  // True when the daemon's end closed or wrote nothing more: the
  // transaction ended and nothing is waiting to be read.
  bool nothingMoreSent() {
    join();
    daemon_.reset();
    daemon_fd_.reset();
    char c;
    return ::recv(peer_fd_->fd(), &c, 1, MSG_DONTWAIT) <= 0;
  }
  // Writes `bytes` as they are, past the record stream (a record its
  // sender never finished, say).
  bool sendRaw(const std::string& bytes) {
    return ::send(peer_fd_->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Closes the test's end (a peer that goes away).
  void closePeer() {
    peer_.reset();
    peer_fd_.reset();
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // The transaction's status once it ended.
  int status() {
    join();
    return status_;
  }

 private:
  std::unique_ptr<FileDesc> daemon_fd_, peer_fd_;
  std::unique_ptr<VdStream> daemon_, peer_;
  std::thread thread_;
  const vd::PeerIdentity* proved_ = nullptr;
  int status_ = -1;
};

}  // namespace peer_test

#endif
