// TLS between the queue daemons of a multicluster whose security setting is
// SSL (multicluster_security = SSL). Each cluster has a key pair and a
// self-signed certificate made by vdclusterauth -k (vd_cluster_auth); a peer
// cluster is trusted when its public key is in this cluster's
// authorized-keys directory. Both sides present their certificate, and the
// handshake fails unless each finds the other's key authorized: there are
// no certificate authorities involved.
//
// The key directory (docs/identity.md): key.pem (private, 0600), cert.pem,
// public.pem (the key to give to the other clusters) and authorized_keys/
// (one PEM public key per file ending in ".pem").
//
// One object per daemon, held by the framework. initializeSsl and readKeys
// run on the main thread (start-up, SIGHUP); authorized() and the handshakes
// may run on any thread at the same time (the key list has its own lock).
#ifndef VDAPI_AUTH_SSL_SECURITY_H
#define VDAPI_AUTH_SSL_SECURITY_H

#include <mutex>
#include <map>
#include <string>

#include "vdapi/base/vd_string.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;

namespace vd {

// The key directory used when none is given: "ssl" beside the
// configuration file (configPath).
string defaultSslKeyDirectory();

}  // namespace vd

class SslSecurity {
 public:
  SslSecurity() = default;
  ~SslSecurity();  // frees the TLS context
  SslSecurity(const SslSecurity&) = delete;
  SslSecurity& operator=(const SslSecurity&) = delete;

  // Builds the TLS context from the key directory `keyDirectory` ("" or
  // null: vd::defaultSslKeyDirectory()) with the ciphers `cipherList`
  // (ssl_cipher_list; "" or null: the library's defaults), TLS 1.2 or
  // newer, and reads the authorized keys. 0 on success; -1 after logging
  // why at D_ALWAYS (a missing or unreadable key or certificate, a key that
  // does not match the certificate, a cipher list that selects nothing).
  int initializeSsl(const char* keyDirectory, const char* cipherList);

  // Reads the authorized-keys directory again (after SIGHUP): the new list
  // replaces the old one as a whole. Returns the number of keys read, or
  // -1 when the directory cannot be read (the old list stays). A file that
  // holds no public key is logged and skipped.
  int readKeys();

  // True when `key` is one of the authorized keys. Any thread.
  bool authorized(EVP_PKEY* key) const;
  // The name of `key`'s file in the authorized-keys directory without
  // ".pem" (by convention the cluster's name); "" when not authorized.
  string authorizedName(EVP_PKEY* key) const;

  // The context for SSL_new; null before a successful initializeSsl.
  SSL_CTX* context() const { return ctx_; }
  const string& keyDirectory() const { return dir_; }

 private:
  SSL_CTX* ctx_ = nullptr;
  string dir_;
  mutable std::mutex keys_lock_;
  // DER of each authorized public key -> its file's name; guarded by keys_lock_
  std::map<std::string, std::string> keys_;
};

#endif
