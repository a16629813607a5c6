// The stream of one accepted connection: a VdStream that also holds the
// connection's verified peer and notes whether the running transaction
// already skipped to the end of its request record, so that the
// framework can put a kept connection at the next record before it reads
// the next transaction header.
#ifndef VDAPI_FRAMEWORK_CONNECTION_STREAM_H
#define VDAPI_FRAMEWORK_CONNECTION_STREAM_H

#include "vdapi/framework/peer.h"
#include "vdapi/net/vd_stream.h"

namespace vd {

class ConnectionStream : public VdStream {
 public:
  // A record stream on `fd` (not owned; it outlives the stream).
  explicit ConnectionStream(FileDesc* fd) : VdStream(fd) {}

  bool_t skiprecord() override {
    skipped_ = true;
    return VdStream::skiprecord();
  }

  // Called after each transaction header: the request record is open.
  void headerRead() { skipped_ = false; }
  // Skips the rest of the request record unless the transaction did.
  // Non-zero on success.
  bool_t alignToNextRecord() {
    decode();
    if (skipped_) return TRUE;
    return skiprecord();
  }

  ConnectionPeer& peer() { return peer_; }
  const ConnectionPeer& peer() const { return peer_; }

 private:
  ConnectionPeer peer_;
  bool skipped_ = false;
};

}  // namespace vd

#endif
