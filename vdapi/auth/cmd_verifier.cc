/*
 * Binds a command record to the user who issued it. On the sending side enCryptData wraps the
 * record's payload in a munge credential and packs it into words; checkCmdVerifier unpacks and
 * decodes it, rebuilds the payload from the record it received and compares the two.
 * signAsThisProcess fills in and signs a record for the running process.
 */
#include "vdapi/auth/cmd_verifier.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "vdapi/auth/munge_credential.h"
#include "vdapi/framework/peer.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/sync/clock.h"

namespace {

// The longest credential a verifier holds; a longer announced length is
// a malformed verifier.
constexpr unsigned int kMaxVerifierText = 4096;

// Used by both sides, so any change to the format makes verifiers from programs with the old one
// fail to match.
string verifierPayload(CmdParms& parms) {
  string payload;
  payload.appendf("VDV1|%d|%d|%s|%d", parms.command(), parms.uid(), parms.userName().c_str(), parms.requestTime());
  return payload;
}

// Stores the length, then the bytes four to a word, high byte first, padded with zeros: "abcde"
// becomes 5, 0x61626364, 0x65000000.
void pack(const string& text, Vector<unsigned int>& words) {
  words.clear();
  unsigned int n = static_cast<unsigned int>(text.length());
  words.insert(n);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.c_str());
  for (unsigned int i = 0; i < n; i += 4) {
    unsigned int w = 0;
    for (unsigned int k = 0; k < 4; ++k) w = (w << 8) | (i + k < n ? p[i + k] : 0u);
    words.insert(w);
  }
}

bool unpack(Vector<unsigned int>& words, string* text) {
  if (words.size() < 1) return false;
  unsigned int n = words[0];
  // The word count must fit the length exactly: 5 bytes need (5 + 3) / 4 = 2 words after the
  // first. The upper bound is tested first, which keeps n + 3 from wrapping.
  if (n == 0 || n > kMaxVerifierText || static_cast<unsigned int>(words.size() - 1) != (n + 3) / 4) return false;
  std::string out;
  out.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    unsigned int w = words[static_cast<int>(1 + i / 4)];
    char c = static_cast<char>((w >> (8 * (3 - i % 4))) & 0xFF);
    // A zero byte would cut the text short when it is copied out through c_str below.
    if (c == '\0') return false;
    out.push_back(c);
  }
  *text = out.c_str();
  return true;
}

}  // namespace

int enCryptData(CmdParms* parms, Vector<unsigned int>& verifier) {
  verifier.clear();
  if (!parms) return -1;
  string credential, why;
  if (!vd::mungeEncode(verifierPayload(*parms), 0, &credential, &why)) {
    dprintfx(D_ALWAYS, "enCryptData: cannot make the verifier of command %d: %s\n", parms->command(), why.c_str());
    return -1;
  }
  pack(credential, verifier);
  return 0;
}

int vd::checkCmdVerifier(CmdParms& parms, string* why) {
  string credential;
  if (!unpack(parms.verifier(), &credential)) {
    if (why) *why = "malformed verifier";
    return 0;
  }
  MungeCredential cred;
  string reason;
  if (!mungeDecode(credential, &cred, &reason)) {
    if (why) *why = string::format("verifier refused: %s", reason.c_str());
    return 0;
  }
  // The uid that made the credential must also be the record's, or one user could sign a payload
  // naming another.
  if (cred.payload.compare(verifierPayload(parms)) != 0 || static_cast<int>(cred.uid) != parms.uid()) {
    if (why) *why = string::format("verifier made by uid %d does not match the record", static_cast<int>(cred.uid));
    return 0;
  }
  return 1;
}

// The four signed fields are set before enCryptData reads them; changing one afterwards would
// break the match.
int vd::signAsThisProcess(CmdParms& parms, int command) {
  const uid_t self = geteuid();
  char buf[1024];
  struct passwd pw;
  struct passwd* found = nullptr;
  parms.setCommand(command);
  parms.setUid(static_cast<int>(self));
  if (getpwuid_r(self, &pw, buf, sizeof buf, &found) == 0 && found != nullptr) {
    parms.userName() = found->pw_name;
  } else {
    parms.userName() = string(static_cast<int>(self));
  }
  parms.setRequestTime(static_cast<int>(vd::Clock::now()));
  return enCryptData(&parms, parms.verifier());
}

int vd::checkReceivedCmdParms(CmdParms& parms) {
  if (parms.verifier().size() == 0) return 1;
  // Another cluster's queue daemon is believed on its transport identity
  // (the user was proved once, in the issuing cluster); a verifier from
  // there may be of another munge key, and proves nothing here.
  const PeerIdentity* peer = currentPeer();
  if (peer != nullptr && peer->isRemoteClusterDaemon()) {
    parms.verifier().clear();
    return 1;
  }
  string why;
  int ok = checkCmdVerifier(parms, &why);
  if (!ok) dprintfx(D_ALWAYS, "Command record %d of uid %d refused: %s\n", parms.command(), parms.uid(), why.c_str());
  parms.verifier().clear();
  return ok;
}
