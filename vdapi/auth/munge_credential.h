// Munge credentials through libmunge. The daemon's socket is the one named
// by the environment variable MUNGE_SOCKET when it is set, else munge's
// default. Thread-safe: every call uses its own munge context.
#ifndef VDAPI_AUTH_MUNGE_CREDENTIAL_H
#define VDAPI_AUTH_MUNGE_CREDENTIAL_H

#include <sys/types.h>

#include "vdapi/base/vd_string.h"

namespace vd {

// What a decoded credential proved.
struct MungeCredential {
  string payload;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Encodes `payload` for the calling process's real identity, valid for
// `ttl` seconds (0: munged's default). True with *credential set; false with
// *why (may be null) holding munge's reason.
bool mungeEncode(const string& payload, int ttl, string* credential, string* why = nullptr);

// Decodes `credential`. True only when munged accepts it: a forged,
// expired or already used (replayed) credential fails, with *why (may be
// null) holding munge's reason and *error (may be null) munge's error code.
bool mungeDecode(const string& credential, MungeCredential* out, string* why = nullptr, int* error = nullptr);

// A fresh random nonce: 32 hexadecimal digits.
string makeNonce();

}  // namespace vd

#endif
