/*
 * Wraps libmunge so that callers deal only in strings, a uid and a gid. Encoding and decoding each
 * open a context of their own, so calls and threads share no munge state, and both free the
 * library's buffer on success and on failure. The out-parameters for the result are written only
 * on success; otherwise the reason goes to *why. The nonce maker stands apart: it draws on the
 * kernel's random source, not on munge.
 */
#include "vdapi/auth/munge_credential.h"

#include <munge.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// A context for one call, on MUNGE_SOCKET when it is set.
class MungeContext {
 public:
  MungeContext() : ctx_(munge_ctx_create()) {
    const char* socket = getenv("MUNGE_SOCKET");
    if (ctx_ && socket && *socket) munge_ctx_set(ctx_, MUNGE_OPT_SOCKET, socket);
  }
  ~MungeContext() {
    if (ctx_) munge_ctx_destroy(ctx_);
  }
  MungeContext(const MungeContext&) = delete;
  MungeContext& operator=(const MungeContext&) = delete;

  munge_ctx_t get() const { return ctx_; }
  // The context's own message says more about the failed call; the general text for the code
  // covers a context that has none.
  string error(munge_err_t err) const {
    const char* text = ctx_ ? munge_ctx_strerror(ctx_) : nullptr;
    return string(text ? text : munge_strerror(err));
  }

 private:
  munge_ctx_t ctx_;
};

}  // namespace

bool vd::mungeEncode(const string& payload, int ttl, string* credential, string* why) {
  MungeContext ctx;
  if (!ctx.get()) {
    if (why) *why = "cannot create a munge context";
    return false;
  }
  if (ttl > 0) munge_ctx_set(ctx.get(), MUNGE_OPT_TTL, ttl);
  char* cred = nullptr;
  munge_err_t err = munge_encode(&cred, ctx.get(), payload.c_str(), static_cast<int>(payload.length()));
  if (err != EMUNGE_SUCCESS) {
    if (why) *why = ctx.error(err);
    free(cred);
    return false;
  }
  *credential = cred;
  free(cred);
  return true;
}

bool vd::mungeDecode(const string& credential, MungeCredential* out, string* why, int* error) {
  MungeContext ctx;
  if (!ctx.get()) {
    if (why) *why = "cannot create a munge context";
    if (error) *error = EMUNGE_NO_MEMORY;
    return false;
  }
  void* buf = nullptr;
  int len = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  munge_err_t err = munge_decode(credential.c_str(), ctx.get(), &buf, &len, &uid, &gid);
  if (error) *error = err;
  if (err != EMUNGE_SUCCESS) {
    if (why) *why = ctx.error(err);
    // munge can hand back the payload along with an error, for an expired or replayed credential
    // for example, so the buffer is freed here too.
    free(buf);
    return false;
  }
  // A payload with a NUL inside is no text of ours; refuse rather than cut.
  std::string text(static_cast<const char*>(buf), buf ? static_cast<size_t>(len) : 0);
  free(buf);
  if (text.find('\0') != std::string::npos) {
    if (why) *why = "credential payload is not text";
    if (error) *error = EMUNGE_BAD_CRED;
    return false;
  }
  out->payload = text.c_str();
  out->uid = uid;
  out->gid = gid;
  return true;
}

string vd::makeNonce() {
  unsigned char bytes[16] = {};
  size_t have = 0;
  // getrandom may give fewer bytes than asked, so each round continues at `have` until all 16 are
  // filled.
  while (have < sizeof bytes) {
    ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      abort();  // no randomness: a predictable nonce would defeat the check
    }
    have += static_cast<size_t>(n);
  }
  string out;
  // The leading zero is kept (10 gives "0a"), so the length is fixed at 32, and no digit can be
  // mistaken for the '|' that separates payload fields.
  for (unsigned char b : bytes) out.appendf("%02x", b);
  return out;
}
