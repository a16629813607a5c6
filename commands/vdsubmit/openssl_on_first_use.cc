// The OpenSSL functions the core library's TLS code calls, for vdsubmit:
// each one loads the system's shared library on its first call and then
// calls the real function.
//
// A submission speaks no TLS (only the queue daemon makes a TLS
// environment), but the library's connection code refers to the TLS
// functions, so linked plainly every vdsubmit would load and relocate
// libssl and libcrypto at start: most of the dynamic loader's work, and
// about a third of a submission's processor time. Defined here, these
// names satisfy the link and the shared libraries are left unneeded; the
// system's copy is still the one that runs when one is called, so a
// security update of OpenSSL reaches vdsubmit without a rebuild.
//
// A library or function that cannot be loaded on first use ends the
// process with a message naming it: the function's caller has no way to
// go on without it.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdio.h>
#include <stdlib.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "the sonames and symbol version below are those of OpenSSL 3"
#endif

namespace {

const char kLibssl[] = "libssl.so.3";
const char kLibcrypto[] = "libcrypto.so.3";
// The version every OpenSSL 3 function used here carries, the one a plain
// link would have bound.
const char kSymbolVersion[] = "OPENSSL_3.0.0";

void* realFunction(const char* library, const char* name) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* f = handle ? dlvsym(handle, name, kSymbolVersion) : nullptr;
  if (f == nullptr) {
    const char* why = dlerror();
    fprintf(stderr, "Cannot load %s from %s: %s\n", name, library, why ? why : "no such function");
    abort();
  }
  return f;
}

}  // namespace

// Defines `name` with the declaration's own parameters (the compiler checks
// them against OpenSSL's header); the real function is looked up once,
// thread-safely, on the first call.
#define VD_ON_FIRST_USE(library, ret, name, params, args)                                          \
  ret name params {                                                                              \
    static const auto real = reinterpret_cast<decltype(&name)>(realFunction(library, #name)); \
    return real args;                                                                            \
  }

VD_ON_FIRST_USE(kLibcrypto, void, CRYPTO_free, (void* p, const char* file, int line), (p, file, line))
VD_ON_FIRST_USE(kLibcrypto, int, CRYPTO_get_ex_new_index,
                (int index, long argl, void* argp, CRYPTO_EX_new* n, CRYPTO_EX_dup* d, CRYPTO_EX_free* f),
                (index, argl, argp, n, d, f))
VD_ON_FIRST_USE(kLibcrypto, void, ERR_clear_error, (void), ())
VD_ON_FIRST_USE(kLibcrypto, void, ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
VD_ON_FIRST_USE(kLibcrypto, unsigned long, ERR_get_error, (void), ())
VD_ON_FIRST_USE(kLibcrypto, void, EVP_PKEY_free, (EVP_PKEY * key), (key))
VD_ON_FIRST_USE(kLibcrypto, EVP_PKEY*, PEM_read_PUBKEY, (FILE * fp, EVP_PKEY** x, pem_password_cb* cb, void* u),
                (fp, x, cb, u))
VD_ON_FIRST_USE(kLibcrypto, X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))
VD_ON_FIRST_USE(kLibcrypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))
VD_ON_FIRST_USE(kLibcrypto, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))
VD_ON_FIRST_USE(kLibcrypto, void, X509_STORE_CTX_set_error, (X509_STORE_CTX * ctx, int s), (ctx, s))
VD_ON_FIRST_USE(kLibcrypto, void, X509_free, (X509 * x), (x))
VD_ON_FIRST_USE(kLibcrypto, EVP_PKEY*, X509_get0_pubkey, (const X509* x), (x))
VD_ON_FIRST_USE(kLibcrypto, int, i2d_PUBKEY, (const EVP_PKEY* a, unsigned char** pp), (a, pp))

VD_ON_FIRST_USE(kLibssl, int, SSL_CTX_check_private_key, (const SSL_CTX* ctx), (ctx))
VD_ON_FIRST_USE(kLibssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
VD_ON_FIRST_USE(kLibssl, void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
VD_ON_FIRST_USE(kLibssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
VD_ON_FIRST_USE(kLibssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* method), (method))
VD_ON_FIRST_USE(kLibssl, int, SSL_CTX_set_cipher_list, (SSL_CTX * ctx, const char* str), (ctx, str))
VD_ON_FIRST_USE(kLibssl, int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
VD_ON_FIRST_USE(kLibssl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb))
VD_ON_FIRST_USE(kLibssl, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type),
                (ctx, file, type))
VD_ON_FIRST_USE(kLibssl, int, SSL_CTX_use_certificate_file, (SSL_CTX * ctx, const char* file, int type),
                (ctx, file, type))
VD_ON_FIRST_USE(kLibssl, int, SSL_accept, (SSL * ssl), (ssl))
VD_ON_FIRST_USE(kLibssl, int, SSL_connect, (SSL * ssl), (ssl))
VD_ON_FIRST_USE(kLibssl, void, SSL_free, (SSL * ssl), (ssl))
VD_ON_FIRST_USE(kLibssl, X509*, SSL_get1_peer_certificate, (const SSL* s), (s))
VD_ON_FIRST_USE(kLibssl, SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl))
VD_ON_FIRST_USE(kLibssl, int, SSL_get_error, (const SSL* s, int ret), (s, ret))
VD_ON_FIRST_USE(kLibssl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())
VD_ON_FIRST_USE(kLibssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
VD_ON_FIRST_USE(kLibssl, int, SSL_pending, (const SSL* s), (s))
VD_ON_FIRST_USE(kLibssl, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
VD_ON_FIRST_USE(kLibssl, int, SSL_set_fd, (SSL * s, int fd), (s, fd))
VD_ON_FIRST_USE(kLibssl, int, SSL_shutdown, (SSL * s), (s))
VD_ON_FIRST_USE(kLibssl, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
VD_ON_FIRST_USE(kLibssl, const SSL_METHOD*, TLS_method, (void), ())
