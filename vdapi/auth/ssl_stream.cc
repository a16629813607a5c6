#include "vdapi/auth/ssl_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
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

long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs the handshake on the non-blocking `fd` within `deadline_ms` of the
// steady clock: 1 done, 0 failed (with *why).
int runHandshake(SSL* ssl, int fd, bool server, long long deadline_ms, string* why) {
  for (;;) {
    int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc == 1) return 1;
    int err = SSL_get_error(ssl, rc);
    short events = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (events == 0) {
      if (why) *why = string::format("TLS handshake: %s", opensslError().c_str());
      return 0;
    }
    long long left = deadline_ms - steadyMs();
    struct pollfd p = {fd, events, 0};
    int ready = 0;
    if (left > 0) {
      vd::BlockingRegion region;
      do {
        ready = ::poll(&p, 1, static_cast<int>(left));
      } while (ready < 0 && errno == EINTR);
    }
    if (ready <= 0) {
      if (why) *why = "TLS handshake: not finished within the time-out";
      return 0;
    }
  }
}

// The handshake on `fd` as server or client, all of it within one
// NetRecordStream::timeout_interval however slowly the peer's bytes come;
// the peer's authorized key name in *name. Null with *why on failure.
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
  int seconds = NetRecordStream::timeout_interval > 0 ? NetRecordStream::timeout_interval : 60;
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int done = runHandshake(ssl, fd, server, steadyMs() + seconds * 1000LL, why);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  X509* cert = done ? SSL_get1_peer_certificate(ssl) : nullptr;
  *name = cert ? security.authorizedName(X509_get0_pubkey(cert)) : string();
  X509_free(cert);
  if (!done || name->length() == 0) {
    if (done && why) *why = "TLS handshake: peer key not authorized";
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// Security: a key proves its cluster only from a host that cluster's
// gateway lists name (the peer's remote_cluster, from its confirmed host):
// a key copied to another machine proves nothing.
bool keyFitsHost(const vd::PeerIdentity& peer, const string& name, string* why) {
  if (peer.remote_cluster.length() > 0 && peer.remote_cluster == name) return true;
  if (why) {
    *why = string::format("TLS peer %s presented the key of cluster %s, but %s is no gateway of that cluster",
                          peer.host.c_str(), name.c_str(), peer.host.c_str());
  }
  return false;
}

// The identity of a TLS peer on `host` whose key is `name`; false (with
// *why) when the key does not fit the host.
bool tlsPeer(const char* host, const string& name, vd::PeerIdentity* out, string* why) {
  vd::PeerIdentity peer;
  vd::completePeerIdentity(&peer, static_cast<uid_t>(-1), static_cast<gid_t>(-1), host);
  peer.method = vd::PeerMethod::kTls;
  if (!keyFitsHost(peer, name, why)) return false;
  if (out) *out = peer;
  return true;
}

}  // namespace

SslStream::SslStream(SSL* ssl, int fd) : VdStream(&tls_xdr_) {
  tls_ = ssl;
  tls_fd_ = fd;
  memset(&tls_xdr_, 0, sizeof tls_xdr_);
  xdrrec_create(&tls_xdr_, kBufferSize, kBufferSize, this, readPart, writeAll);
  tls_xdr_.x_op = XDR_ENCODE;
  // Without it moveToNextRecord would never leave a record it read.
  markReadsOf(&tls_xdr_);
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
  noteSkipped();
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
  // Security: one record's bytes are bounded, as on a plain connection
  // (raised only for a proved daemon's answer: allowDaemonAnswer).
  if (s->tls_bytes_ >= s->recordLimit()) return -1;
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

SSL* vd::sslAcceptSession(SslSecurity& security, int fd, PeerIdentity* peer, string* why) {
  string host;
  if (!confirmedPeerHost(fd, &host, why)) return nullptr;
  string name;
  SSL* ssl = handshake(security, fd, true, &name, why);
  if (!ssl) return nullptr;
  if (!tlsPeer(host.c_str(), name, peer, why)) {
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

SslStream* vd::sslAccept(SslSecurity& security, int fd, PeerIdentity* peer, string* why) {
  SSL* ssl = sslAcceptSession(security, fd, peer, why);
  return ssl ? new SslStream(ssl, fd) : nullptr;
}

SslStream* vd::sslConnect(SslSecurity& security, int fd, const char* serverHost, PeerIdentity* peer, string* why) {
  string name;
  SSL* ssl = handshake(security, fd, false, &name, why);
  if (!ssl) return nullptr;
  if (!tlsPeer(serverHost, name, peer, why)) {
    SSL_free(ssl);
    return nullptr;
  }
  return new SslStream(ssl, fd);
}
