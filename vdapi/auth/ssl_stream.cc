#include "vdapi/auth/ssl_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "vdapi/auth/peer_auth.h"
#include "vdapi/auth/ssl_security.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/net_record_stream.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/sync/blocking_region.h"

namespace {

string opensslError() {
  unsigned long e = ERR_get_error();
  char text[256] = "handshake failed";
  if (e) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return string(text);
}

// Bounds the handshake's waits by the stream time-out.
void setSocketTimeouts(int fd) {
  struct timeval tv = {NetRecordStream::timeout_interval, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The handshake on `fd` as server or client; the peer's authorized key
// name in *name. Null with *why on failure.
SSL* handshake(SslSecurity& security, int fd, bool server, string* name, string* why) {
  if (!security.context()) {
    if (why) *why = "no TLS context";
    return nullptr;
  }
  SSL* ssl = SSL_new(security.context());
  if (!ssl || SSL_set_fd(ssl, fd) != 1) {
    if (why) *why = opensslError();
    SSL_free(ssl);
    return nullptr;
  }
  setSocketTimeouts(fd);
  int rc;
  {
    vd::BlockingRegion region;
    rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
  }
  X509* cert = rc == 1 ? SSL_get1_peer_certificate(ssl) : nullptr;
  *name = cert ? security.authorizedName(X509_get0_pubkey(cert)) : string();
  X509_free(cert);
  if (rc != 1 || name->length() == 0) {
    if (why) *why = string::format("TLS handshake: %s", rc == 1 ? "peer key not authorized" : opensslError().c_str());
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

}  // namespace

SslStream::SslStream(SSL* ssl, int fd) : VdStream(&tls_xdr_) {
  tls_ = ssl;
  tls_fd_ = fd;
  memset(&tls_xdr_, 0, sizeof tls_xdr_);
  xdrrec_create(&tls_xdr_, kBufferSize, kBufferSize, this, readPart, writeAll);
  tls_xdr_.x_op = XDR_ENCODE;
  // As a plain record stream: the first skiprecord() skips nothing.
  xdrrec_skiprecord(&tls_xdr_);
  tls_fresh_ = true;
  setKind(vd::kStreamKindSsl);
}

SslStream::~SslStream() {
  xdr_destroy(&tls_xdr_);
  SSL_shutdown(tls_);
  SSL_free(tls_);
}

bool_t SslStream::endofrecord(int now) {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", tls_fd_);
  return xdrrec_endofrecord(&tls_xdr_, now);
}

bool_t SslStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", tls_fd_);
  tls_bytes_ = 0;
  resetDecodeBudget();
  if (tls_fresh_) {
    tls_fresh_ = false;
    return TRUE;
  }
  return xdrrec_skiprecord(&tls_xdr_);
}

bool SslStream::waitFor(short events) {
  struct pollfd p = {tls_fd_, events, 0};
  int wait_ms = NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval * 1000 : -1;
  vd::BlockingRegion region;
  for (;;) {
    int rc = ::poll(&p, 1, wait_ms);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

int SslStream::readPart(void* self, void* buffer, int length) {
  // xdrrec hands back the pointer it was given: the SslStream.
  SslStream* s = static_cast<SslStream*>(self);
  s->tls_fresh_ = false;
  // Security: one record's bytes are bounded, as on a plain connection.
  if (s->tls_bytes_ >= vd::MAX_RECORD) return -1;
  for (;;) {
    if (SSL_pending(s->tls_) == 0 && !s->waitFor(POLLIN)) return -1;
    int got = SSL_read(s->tls_, buffer, length);
    if (got > 0) {
      s->tls_bytes_ += got;
      return got;
    }
    int err = SSL_get_error(s->tls_, got);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return -1;
  }
}

int SslStream::writeAll(void* self, void* buffer, int length) {
  SslStream* s = static_cast<SslStream*>(self);
  int done = 0;
  while (done < length) {
    int put = SSL_write(s->tls_, static_cast<char*>(buffer) + done, length - done);
    if (put > 0) {
      done += put;
      continue;
    }
    int err = SSL_get_error(s->tls_, put);
    if (err == SSL_ERROR_WANT_WRITE && s->waitFor(POLLOUT)) continue;
    if (err == SSL_ERROR_WANT_READ && s->waitFor(POLLIN)) continue;
    return -1;
  }
  return length;
}

SslStream* vd::sslAccept(SslSecurity& security, int fd, PeerIdentity* peer, string* why) {
  string host;
  if (!confirmedPeerHost(fd, &host, why)) return nullptr;
  string name;
  SSL* ssl = handshake(security, fd, true, &name, why);
  if (!ssl) return nullptr;
  if (peer) {
    *peer = PeerIdentity();
    completePeerIdentity(peer, static_cast<uid_t>(-1), static_cast<gid_t>(-1), host.c_str());
    peer->method = PeerMethod::kTls;
    peer->remote_cluster = name;
  }
  return new SslStream(ssl, fd);
}

SslStream* vd::sslConnect(SslSecurity& security, int fd, const char* serverHost, PeerIdentity* peer, string* why) {
  string name;
  SSL* ssl = handshake(security, fd, false, &name, why);
  if (!ssl) return nullptr;
  if (peer) {
    *peer = PeerIdentity();
    completePeerIdentity(peer, static_cast<uid_t>(-1), static_cast<gid_t>(-1), serverHost);
    peer->method = PeerMethod::kTls;
    peer->remote_cluster = name;
  }
  return new SslStream(ssl, fd);
}
