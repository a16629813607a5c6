/*
 * Builds the TLS context and decides which peers a handshake accepts. initializeSsl loads the
 * certificate and private key, has readKeys fill the key list, then ties the context to this
 * object and to verifyPeer. During a handshake verifyPeer finds the object again through the
 * context and looks the presented key up by its DER bytes. The list is shared between threads and
 * is touched only under keys_lock_.
 */
#include "vdapi/auth/ssl_security.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <vector>

#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace {

// The object whose keys a handshake of a context checks.
int securityIndex() {
  // The static is initialized once, even with several threads, so storing and looking up the
  // object use the same slot.
  static int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The encoding serves as the map key, so equal public keys compare equal whatever file or
// certificate they came from. An empty result means the key could not be encoded. OpenSSL
// allocates the buffer because der starts null.
std::string derOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return std::string();
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

string opensslError() {
  unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e) ERR_error_string_n(e, text, sizeof text);
  // Drops the errors still queued for this thread, so that a later failure does not report an old
  // cause.
  ERR_clear_error();
  return string(text);
}

// Security: the peer is trusted for its key alone. The chain of a
// self-signed certificate does not verify, so the library's verdict is
// replaced by the authorized-keys test on the certificate it presented.
int verifyPeer(int, X509_STORE_CTX* store) {
  // Depth 0 is the peer's own certificate. Errors on certificates further up the chain are passed
  // over, because only the peer's own key counts.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<const SslSecurity*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), securityIndex()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  EVP_PKEY* key = cert ? X509_get0_pubkey(cert) : nullptr;
  if (self && key && self->authorized(key)) {
    // Clears the error the chain check left, such as the one for a self-signed certificate, so
    // that the session's verify result reads as success.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  dprintfx(D_ALWAYS, "SSL: the peer's key is not in %s/authorized_keys.\n", self ? self->keyDirectory().c_str() : "?");
  return 0;
}

}  // namespace

string vd::defaultSslKeyDirectory() {
  std::string path = configPath(nullptr).c_str();
  size_t slash = path.rfind('/');
  // A path "/etc/a.cfg" gives "/etc/ssl", and a bare "a.cfg" gives "./ssl".
  std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return string((dir + "/ssl").c_str());
}

SslSecurity::~SslSecurity() { SSL_CTX_free(ctx_); }

int SslSecurity::initializeSsl(const char* keyDirectory, const char* cipherList) {
  dir_ = keyDirectory && *keyDirectory ? string(keyDirectory) : vd::defaultSslKeyDirectory();
  SSL_CTX_free(ctx_);
  ctx_ = SSL_CTX_new(TLS_method());
  string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  const char* failed = nullptr;
  if (!ctx_) {
    failed = "cannot make a TLS context";
  } else if (SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1) {
    failed = "cannot require TLS 1.2";
  } else if (cipherList && *cipherList && SSL_CTX_set_cipher_list(ctx_, cipherList) != 1) {
    failed = "the cipher list selects no cipher";
  } else if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1) {
    failed = "cannot read the certificate";
  } else if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    failed = "cannot read the private key";
  } else if (SSL_CTX_check_private_key(ctx_) != 1) {
    failed = "the private key does not match the certificate";
  }
  // Only a negative count is a failure. An empty directory gives 0 keys: the context is built, but
  // every peer is refused until readKeys finds a key.
  if (!failed && readKeys() < 0) failed = "cannot read the authorized keys";
  if (failed) {
    dprintfx(D_ALWAYS, "SslSecurity::initializeSsl: %s (%s): %s\n", failed, dir_.c_str(), opensslError().c_str());
    SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    return -1;
  }
  // The context keeps a bare pointer to this object, so the object must outlive every handshake
  // made with the context.
  SSL_CTX_set_ex_data(ctx_, securityIndex(), this);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verifyPeer);
  return 0;
}

int SslSecurity::readKeys() {
  string dir = dir_ + "/authorized_keys";
  DIR* d = opendir(dir.c_str());
  if (!d) {
    dprintfx(D_ALWAYS, "SslSecurity::readKeys: cannot read %s\n", dir.c_str());
    return -1;
  }
  // The new list is built without the lock, so handshakes can go on using the old one while files
  // are read.
  std::map<std::string, std::string> keys;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // At least five characters are needed, as in "a.pem". A file named just ".pem" would give an
    // empty name, which authorizedName's callers take as not authorized.
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".pem") != 0) continue;
    std::string path = std::string(dir.c_str()) + "/" + name;
    FILE* f = fopen(path.c_str(), "re");
    EVP_PKEY* key = f ? PEM_read_PUBKEY(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    std::string der = key ? derOf(key) : std::string();
    EVP_PKEY_free(key);
    if (der.empty()) {
      dprintfx(D_ALWAYS, "SslSecurity::readKeys: %s holds no public key; skipped\n", path.c_str());
      ERR_clear_error();
      continue;
    }
    // When two files hold the same key, emplace keeps the name read first, and readdir promises no
    // order.
    keys.emplace(der, name.substr(0, name.size() - 4));
  }
  closedir(d);
  std::lock_guard<std::mutex> guard(keys_lock_);
  // After the swap the local map holds the old list. It is freed after the guard has released the
  // lock, since the guard was declared later.
  keys_.swap(keys);
  return static_cast<int>(keys_.size());
}

bool SslSecurity::authorized(EVP_PKEY* key) const { return authorizedName(key).length() > 0; }

string SslSecurity::authorizedName(EVP_PKEY* key) const {
  std::string der = derOf(key);
  if (der.empty()) return string();
  std::lock_guard<std::mutex> guard(keys_lock_);
  auto it = keys_.find(der);
  return it == keys_.end() ? string() : string(it->second.c_str());
}
