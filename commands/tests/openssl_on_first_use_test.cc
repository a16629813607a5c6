// vdsubmit's OpenSSL functions that load the shared library on first use
// (commands/vdsubmit/openssl_on_first_use.cc), linked here without OpenSSL:
// nothing of it is loaded at start, and the first call loads the system's
// library and runs the real function.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace {

bool loaded(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

TEST(OpensslOnFirstUse, NothingIsLoadedUntilTheFirstCallWhichRunsTheRealFunction) {
  ASSERT_FALSE(loaded("libssl.so.3"));
  ASSERT_FALSE(loaded("libcrypto.so.3"));

  ERR_clear_error();
  EXPECT_TRUE(loaded("libcrypto.so.3"));
  EXPECT_EQ(ERR_get_error(), 0UL);

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(loaded("libssl.so.3"));
  // A macro over SSL_CTX_ctrl, and a real error text from the library.
  EXPECT_EQ(SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION), 1);
  EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, "no-such-cipher"), 0);
  unsigned long e = ERR_get_error();
  ASSERT_NE(e, 0UL);
  char text[256] = {};
  ERR_error_string_n(e, text, sizeof text);
  EXPECT_NE(std::string(text).find("no cipher match"), std::string::npos) << text;
  SSL* ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

}  // namespace
