/*
 * Makes the key set one cluster presents to others and offers it as a versioned call.
 * vd_cluster_auth checks its arguments, works out host and directory and calls createClusterKeys,
 * which stops if any of the three files exists, generates a key, has selfSigned build a
 * certificate around it and passes each item to writePem. Errors travel up as a heap-allocated
 * VdError, with null meaning success.
 */
#include "vdapi/auth/cluster_auth.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vdapi/auth/ssl_security.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/net/resolver.h"

namespace {

// In seconds: 315360000, which still fits a 32-bit long. Leap days are not counted, so the end
// falls two or three days short of ten calendar years.
constexpr long kCertificateLife = 10L * 365 * 24 * 3600;

// Reports the oldest queued error and drops the rest, so that a later failure does not pick up a
// stale reason.
string opensslError() {
  unsigned long e = ERR_get_error();
  char text[256] = "unknown error";
  if (e) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return string(text);
}

VdError* failure(const char* what, const string& why) {
  return new VdError(1, D_ALWAYS | D_NOHEADER, "vd_cluster_auth: %s: %s\n", what, why.c_str());
}

// Writes a PEM file created with `mode` (never over an existing one).
VdError* writePem(const string& path, int mode, int (*write)(BIO*, void*), void* object) {
  // O_EXCL makes the existence test and the creation one step, which also covers a file that
  // appears after createClusterKeys has looked.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failure(path.c_str(), string(strerror(errno)));
  FILE* f = fdopen(fd, "w");
  if (!f) {
    ::close(fd);
    return failure(path.c_str(), string(strerror(errno)));
  }
  BIO* bio = BIO_new_fp(f, BIO_NOCLOSE);
  bool ok = bio && write(bio, object) == 1 && BIO_flush(bio) == 1;
  BIO_free(bio);
  // fflush comes first because fsync only covers data that has reached the kernel. Here and in the
  // next line `ok` stands last, so the flush and the close run even after a failed write.
  ok = fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok ? nullptr : failure(path.c_str(), string("cannot write"));
}

int writeKey(BIO* bio, void* key) {
  return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}
int writePublic(BIO* bio, void* key) { return PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key)); }
int writeCert(BIO* bio, void* cert) { return PEM_write_bio_X509(bio, static_cast<X509*>(cert)); }

// Returns a certificate the caller must free, or null. Each step is chained on `ok`, so the first
// failure skips the rest and ends in the one cleanup. Version value 2 stands for X.509 v3.
X509* selfSigned(EVP_PKEY* key, const char* host) {
  X509* cert = X509_new();
  if (!cert) return nullptr;
  unsigned char serial[16];
  bool ok = X509_set_version(cert, 2) == 1 && RAND_bytes(serial, sizeof serial) == 1;
  if (ok) {
    // For example, a first byte of 0xC3 becomes 0x43.
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
    BN_free(bn);
  }
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), kCertificateLife);
  X509_NAME* name = X509_get_subject_name(cert);
  ok = ok && X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host), -1,
                                        -1, 0) == 1;
  // The issuer is copied from the subject only after the CN is in it, which makes the two equal.
  // Signing comes last because the signature covers all the other fields.
  ok = ok && X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
       X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

}  // namespace

VdError* vd::createClusterKeys(const char* dir, const char* host) {
  if (!dir || !*dir) return failure("key directory", string("not given"));
  string base = dir;
  string key_path = base + "/key.pem", cert_path = base + "/cert.pem", pub_path = base + "/public.pem";
  string auth_dir = base + "/authorized_keys";
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) return failure(dir, string(strerror(errno)));
  for (const string* p : {&key_path, &cert_path, &pub_path}) {
    if (access(p->c_str(), F_OK) == 0) {
      return failure(p->c_str(), string("already exists; the other clusters trust the keys in use, remove them "
                                        "first to make new ones"));
    }
  }
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return failure("key generation", opensslError());
  X509* cert = selfSigned(key, host && *host ? host : "localhost");
  VdError* err = cert ? nullptr : failure("certificate", opensslError());
  std::vector<const string*> written;
  struct Item {
    const string* path;
    int mode;
    int (*write)(BIO*, void*);
    void* object;
  };
  const Item items[] = {{&key_path, 0600, writeKey, key}, {&cert_path, 0644, writeCert, cert},
                        {&pub_path, 0644, writePublic, key}};
  for (const Item& item : items) {
    if (err) break;
    err = writePem(*item.path, item.mode, item.write, item.object);
    if (!err) written.push_back(item.path);
  }
  // An existing directory is accepted, so keys already authorized there stay.
  if (!err && mkdir(auth_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    err = failure(auth_dir.c_str(), string(strerror(errno)));
  }
  if (err) {
    // No half-made set: a later run must not find a key without its
    // certificate and refuse to replace it.
    for (const string* p : written) unlink(p->c_str());
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return err;
}

// The version is checked before `parms` is read, as the record's layout belongs to the interface
// version.
int vd_cluster_auth(int version, VdError** err, VdClusterAuthParms* parms) {
  VdError* e = nullptr;
  if (version != kClusterAuthVersion) {
    e = new VdError(1, D_ALWAYS | D_NOHEADER, "vd_cluster_auth: interface version %d is not supported (%d is).\n",
                    version, kClusterAuthVersion);
  } else if (!parms || !parms->operation) {
    e = new VdError(1, D_ALWAYS | D_NOHEADER, "vd_cluster_auth: no operation given.\n");
  } else if (*parms->operation != 0) {
    e = new VdError(1, D_ALWAYS | D_NOHEADER, "vd_cluster_auth: unknown operation %d.\n", *parms->operation);
  } else {
    string host = OfficialHostname.length() > 0 ? OfficialHostname : vd::officialHostName(nullptr);
    e = vd::createClusterKeys(vd::defaultSslKeyDirectory().c_str(), host.c_str());
  }
  if (err) {
    *err = e;
  } else {
    delete e;
  }
  return e ? 1 : 0;
}
