// The stream of a TLS connection between the queue daemons of two
// clusters: the same XDR records as a plain connection (RFC 5531 record
// marking), carried by TLS. Its kind is vd::kStreamKindSsl. One thread
// uses a stream at a time.
#ifndef VDAPI_AUTH_SSL_STREAM_H
#define VDAPI_AUTH_SSL_STREAM_H

#include "vdapi/auth/peer_identity.h"
#include "vdapi/net/vd_stream.h"

typedef struct ssl_st SSL;
class SslSecurity;

namespace vd {

// The TLS session and record handle, made before the stream's bases.
struct SslHandle {
  XDR tls_xdr_;
  SSL* tls_ = nullptr;
  int tls_fd_ = -1;
  bool tls_fresh_ = true;
  long long tls_bytes_ = 0;
};

}  // namespace vd

class SslStream : private vd::SslHandle, public VdStream {
 public:
  // A stream over the established session `ssl` (owned: shut down and
  // freed with the stream) on the connected socket `fd` (not owned).
  // Waits for the peer are bounded by NetRecordStream::timeout_interval.
  SslStream(SSL* ssl, int fd);
  ~SslStream() override;
  SslStream(const SslStream&) = delete;
  SslStream& operator=(const SslStream&) = delete;

  int get_fd() const override { return tls_fd_; }
  bool_t endofrecord(int now) override;
  bool_t skiprecord() override;
  long long recordBytes() const override { return tls_bytes_; }

 private:
  static int readPart(void* self, void* buffer, int length);
  static int writeAll(void* self, void* buffer, int length);
  bool waitFor(short events);
};

namespace vd {

// Runs the server side of the handshake on the connected socket `fd` with
// `security`'s keys, the whole of it within one
// NetRecordStream::timeout_interval however slowly the peer's bytes come;
// the peer must present an authorized key. Returns a new stream (the caller
// deletes it; `fd` stays the caller's) with *peer (may be null) filled:
// method kTls, host from the source address (resolved, forward-confirmed),
// remote_cluster the name of the authorized key file without ".pem".
// Security: that name must be the cluster whose inbound_hosts or
// outbound_hosts name the host (PeerIdentity::remote_cluster): a key
// copied to another machine is refused. Null with *why (may be null) on
// failure.
SslStream* sslAccept(SslSecurity& security, int fd, PeerIdentity* peer, string* why = nullptr);
// The same, giving the established session (the caller makes the stream
// over it: SslStream(ssl, fd) or a subclass), null on failure.
SSL* sslAcceptSession(SslSecurity& security, int fd, PeerIdentity* peer, string* why = nullptr);

// The client side: the server must present an authorized key, the key of
// the cluster whose gateway lists name `serverHost`. As sslAccept; *peer's
// host is `serverHost`.
SslStream* sslConnect(SslSecurity& security, int fd, const char* serverHost, PeerIdentity* peer,
                      string* why = nullptr);

}  // namespace vd

#endif
