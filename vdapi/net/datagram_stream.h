// VdDatagramStream: one XDR record per datagram (no record marking). The
// sender encodes into memory and sends the bytes as one datagram; the
// receiver takes one datagram and decodes it. On a Unix datagram socket
// with SO_PASSCRED the receiver also gets the sender's credentials from
// the kernel. One thread at a time.
#ifndef VDAPI_NET_DATAGRAM_STREAM_H
#define VDAPI_NET_DATAGRAM_STREAM_H

#include <sys/socket.h>

#include <vector>

#include "vdapi/net/vd_stream.h"

class FileDesc;

class VdDatagramStream : public VdStream {
 public:
  // The largest datagram read; a longer one is cut by the kernel and fails
  // to decode.
  static constexpr size_t kMaxDatagram = 65536;

  // Starts encoding into memory.
  VdDatagramStream();
  ~VdDatagramStream() override;

  // Sends the bytes encoded so far as one datagram on `fd` to `to` (null
  // for a connected socket), then starts encoding afresh. Waits for room
  // no longer than the stream's time-out. 1, or 0 with errno set.
  int sendTo(FileDesc& fd, const sockaddr* to, socklen_t to_length);

  // Receives one datagram on `fd`, waiting no longer than the time-out,
  // and switches to decoding it from its start. `from` (may be null) gets
  // the sender's address. When `cred` is given, *cred_found tells whether
  // the kernel passed the sender's credentials (SO_PASSCRED on the
  // socket), which then are in *cred. 1, or 0 with errno set.
  int receiveFrom(FileDesc& fd, sockaddr_storage* from, socklen_t* from_length, struct ucred* cred,
                  bool* cred_found);

  const std::vector<char>& bytes() const { return bytes_; }

 private:
  // Restarts the handle over bytes_ in direction `op`.
  void reset(enum xdr_op op);
  bool waitFor(FileDesc& fd, short events);

  XDR handle_;
  std::vector<char> bytes_;
};

#endif
