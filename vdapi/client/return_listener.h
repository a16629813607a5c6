// ReturnListener: where a command that sent a request to another cluster
// waits for its answers. It listens on an ephemeral TCP port of this
// host's address and makes a random token (the nonce); both go into the
// request's route record (SocketPort, returnNonce), and every answer comes
// back as a RemoteReturnCmd (136) carrying one ReturnData record.
//
// Security: an answer is taken only from a daemon that proved itself in
// the hello as a daemon of this cluster or of a configured remote cluster,
// and only when its record carries this listener's nonce; everything else
// is refused (answer 0) and logged. The wait ends at the final answer or
// after its time-out, and the port closes then, so an answer that comes
// later finds nobody.
//
// One thread: the command's.
#ifndef VDAPI_CLIENT_RETURN_LISTENER_H
#define VDAPI_CLIENT_RETURN_LISTENER_H

#include <functional>
#include <memory>

#include "vdapi/base/vd_string.h"
#include "vdapi/net/file_desc.h"

class ReturnData;

namespace vd {

// A ReturnData flag: an information text that more answers follow; the
// wait goes on. Every other answer is final.
constexpr int kReturnInformation = 0x2;

class ReturnListener {
 public:
  // Binds and listens on an ephemeral port of the configured local
  // address (any address when none is configured). Null with *why.
  static std::unique_ptr<ReturnListener> open(string* why);
  ~ReturnListener();
  ReturnListener(const ReturnListener&) = delete;
  ReturnListener& operator=(const ReturnListener&) = delete;

  // The host name the daemons connect to (this machine's official name),
  // the port and the token.
  const string& host() const { return host_; }
  int port() const { return port_; }
  const string& nonce() const { return nonce_; }

  // Serves connections until a final answer arrived or `timeoutSeconds`
  // passed. Information answers go to `onInformation` (may be empty) and
  // are then freed. 1 with the final answer in *answer (the caller frees
  // it with vd::freeElement); 0 after the time-out. Once: the port is
  // closed when it returns.
  int wait(int timeoutSeconds, ReturnData** answer, const std::function<void(ReturnData&)>& onInformation);

  // Answers refused so far (wrong sender, wrong nonce, unreadable).
  int refused() const { return refused_; }

 private:
  ReturnListener() = default;
  // One connection, served until `deadline` (monotonic seconds) at the
  // latest: 1 with a final answer in *answer, 0 otherwise.
  int serve(int fd, long long deadline, ReturnData** answer, const std::function<void(ReturnData&)>& onInformation);

  std::unique_ptr<FileDesc> socket_;
  string host_;
  int port_ = -1;
  string nonce_;
  int refused_ = 0;
};

// REMOTE_CMD_TIMEOUT: how long a command waits for another cluster's
// answer, in seconds.
int remoteCommandTimeout();

}  // namespace vd

#endif
