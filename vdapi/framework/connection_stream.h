// The stream of one accepted connection: a VdStream (or, on the SSL
// listener, an SslStream) that also holds the connection's verified peer
// and notes whether the running transaction already skipped to the end of
// its request record, so that the framework can put a kept connection at
// the next record before it reads the next transaction header.
#ifndef VDAPI_FRAMEWORK_CONNECTION_STREAM_H
#define VDAPI_FRAMEWORK_CONNECTION_STREAM_H

#include "vdapi/auth/ssl_stream.h"
#include "vdapi/framework/peer.h"
#include "vdapi/net/vd_stream.h"

namespace vd {

template <class Stream>
class ServedStream : public Stream {
 public:
  using Stream::Stream;

  bool_t skiprecord() override {
    skipped_ = true;
    return Stream::skiprecord();
  }

  // Called after each transaction header: the request record is open.
  void headerRead() { skipped_ = false; }
  // Skips the rest of the request record unless the transaction did.
  // Non-zero on success.
  bool_t alignToNextRecord() {
    this->decode();
    if (skipped_) return TRUE;
    return skiprecord();
  }

  ConnectionPeer& peer() { return peer_; }
  const ConnectionPeer& peer() const { return peer_; }

 private:
  ConnectionPeer peer_;
  bool skipped_ = false;
};

// A plain connection: a record stream on `fd` (not owned; it outlives the
// stream).
class ConnectionStream : public ServedStream<VdStream> {
 public:
  explicit ConnectionStream(FileDesc* fd) : ServedStream<VdStream>(fd) {}
};

// A connection of the SSL listener, over its established TLS session
// (owned) on the socket `fd` (not owned).
class TlsConnectionStream : public ServedStream<SslStream> {
 public:
  TlsConnectionStream(SSL* ssl, int fd) : ServedStream<SslStream>(ssl, fd) {}
};

}  // namespace vd

#endif
