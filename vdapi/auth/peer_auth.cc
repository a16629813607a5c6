/*
 * Establishes who is at the other end of a stream or datagram socket, for servers and for clients.
 * On Unix sockets the kernel's word settles it; on TCP and UDP a munge credential tied to both
 * host names, the server's port and a nonce does, and the server side also confirms the source
 * address. The sender leaves the data for its hello in the thread-local pending_hello, where the
 * installed credential hook picks it up. Identities are handed to the caller only after the checks
 * have passed, with completePeerIdentity adding the user, groups and host facts.
 */
#include "vdapi/auth/peer_auth.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/simple_vector.h"
#include "vdapi/auth/cmd_verifier.h"
#include "vdapi/auth/munge_credential.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/net/framing.h"
#include "vdapi/net/resolver.h"
#include "vdapi/net/vd_stream.h"

namespace {

constexpr const char* kPayloadTag = "VDN1";

// What the hello being sent by this thread is for; the hook reads it.
struct HelloTarget {
  bool active = false;
  string client_host;
  string server_host;
  int server_port = 0;
  string nonce;
};
// One for each thread, so connections opened at the same time cannot mix their nonces. A thread
// has room for one hello only: a second one begun before the first is sent would overwrite it, and
// the end of either clears the slot.
thread_local HelloTarget pending_hello;

// An empty result stands both for a hello that needs no credential (inactive target, as on a Unix
// socket) and for a failure of munge, which is reported only in the log.
string mungeHelloCredential(const VdStream&) {
  const HelloTarget& t = pending_hello;
  if (!t.active) return string();
  string payload;
  payload.appendf("%s|%s|%s|%d|%s", kPayloadTag, t.client_host.c_str(), t.server_host.c_str(), t.server_port,
                  t.nonce.c_str());
  string credential, why;
  if (!vd::mungeEncode(payload, 0, &credential, &why)) {
    dprintfx(D_ALWAYS, "Cannot make the hello credential for %s: %s\n", t.server_host.c_str(), why.c_str());
    return string();
  }
  return credential;
}

// Splits `text` at '|'.
std::vector<std::string> splitFields(const string& text) {
  std::vector<std::string> out;
  std::string s = text.c_str();
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

// Returns -1 on failure, which equals no address family, so a failed lookup is not taken for a
// Unix socket.
int socketFamily(int fd) {
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return sa.ss_family;
}

bool numericAddress(const sockaddr_storage& from, socklen_t len, string* address);

// The numeric source address of the peer of `fd`.
bool peerAddress(int fd, string* address) {
  sockaddr_storage sa;
  socklen_t len = sizeof sa;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
  return numericAddress(sa, len, address);
}

// Only the number travels to the client; the reason stays on this side, for the log. Whether the
// answer could be sent makes no difference, since the caller gives up the connection anyway.
// Returning `result` lets callers answer and leave in one statement.
int refuse(VdStream& s, int result, string* why, const string& reason) {
  if (why) *why = reason;
  vd::ServerHello answer;
  answer.result = result;
  vd::sendServerHello(s, answer);
  return result;
}

// Reads a client's hello and refuses (answering on `s`) a version older than
// this server speaks. kHelloAccepted with `hello` filled; otherwise the
// result to return, with *why (when given) saying what went wrong.
int readClientHello(VdStream& s, vd::ClientHello& hello, string* why) {
  if (!vd::receiveClientHello(s, hello)) {
    if (why) *why = "no readable hello";
    return vd::kHelloUnreadable;
  }
  if (hello.version < vd::kMinHelloVersion) {
    return refuse(s, vd::kHelloBadVersion, why, string::format("protocol version %d", hello.version));
  }
  return vd::kHelloAccepted;
}

// The kernel records these ids when the peer connects, or for a server when it calls listen, so a
// later change of uid by the peer does not show here.
bool peerCredentials(int fd, struct ucred* cred, string* why) {
  socklen_t len = sizeof *cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) != 0) {
    if (why) *why = string::format("SO_PEERCRED: %s", strerror(errno));
    return false;
  }
  return true;
}

// OfficialHostname wins when it is set; the resolver is asked only while it is empty.
string thisHost() { return OfficialHostname.length() > 0 ? OfficialHostname : vd::officialHostName(nullptr); }

int verifyHook(CmdParms& parms) { return vd::checkReceivedCmdParms(parms); }

// The checks of a client's hello fields (stream or datagram) from numeric
// `address`: the credential decodes, its payload binds it to this server,
// port and the claimed host, and the address confirms that host.
// kHelloAccepted with *cred, *canonical (the client's host) and *nonce
// set, else the refusal with *reason.
int checkClientHello(const vd::ClientHello& hello, const string& address, const char* serverHost, int serverPort,
                     vd::MungeCredential* cred, string* canonical, string* nonce, string* reason) {
  string why;
  // Decoding comes first because the payload means nothing until munged has vouched for it. It
  // also uses the credential up: after a refusal further down, the client needs a new one to try
  // again.
  if (!vd::mungeDecode(hello.credential, cred, &why)) {
    *reason = string::format("credential refused: %s", why.c_str());
    return vd::kHelloBadCredential;
  }
  // Security: the payload binds the credential to this server and port and
  // to the host the client claims, so it cannot be used anywhere else.
  std::vector<std::string> f = splitFields(cred->payload);
  // A payload "VDN1|n1|cm|700|ab" splits into tag, client host, server host, port and nonce. The
  // server's own answer has the same tag but four fields, so the count keeps an answer from
  // passing as a hello. An empty nonce is refused because the answer would have nothing to echo.
  if (f.size() != 5 || f[0] != kPayloadTag || f[4].empty()) {
    *reason = "credential payload malformed";
    return vd::kHelloBadCredential;
  }
  // The host in the hello is plain text, while the one in the payload is vouched for by munge.
  // Once they agree, the steps below and the caller's answer can use hello.host.
  if (vd::nameCompare(f[1].c_str(), hello.host.c_str()) != 0) {
    *reason = string::format("credential made for client %s, hello claims %s", f[1].c_str(), hello.host.c_str());
    return vd::kHelloBadCredential;
  }
  // The port is compared as text, in the form the client's %d writes: "700" matches 700, "0700"
  // does not.
  if (vd::nameCompare(f[2].c_str(), serverHost) != 0 || f[3] != std::to_string(serverPort)) {
    *reason = string::format("credential made for %s port %s, not %s port %d", f[2].c_str(), f[3].c_str(),
                             serverHost, serverPort);
    return vd::kHelloBadCredential;
  }
  // The credential proves a uid, but its host name is only what the sender wrote. The source
  // address is the independent evidence for the host, so from here on a refusal says that the host
  // is not verified.
  if (!vd::confirmedName(address.c_str(), canonical)) {
    *reason = string::format("address %s has no forward-confirmed name", address.c_str());
    return vd::kHelloHostNotVerified;
  }
  if (vd::nameCompare(canonical->c_str(), hello.host.c_str()) != 0) {
    *reason = string::format("address %s is %s, not %s", address.c_str(), canonical->c_str(), hello.host.c_str());
    return vd::kHelloHostNotVerified;
  }
  *nonce = f[4].c_str();
  return vd::kHelloAccepted;
}

// The numeric form of a source address; an IPv4 peer seen on an IPv6
// socket is written in its IPv4 form, as the hosts file holds it.
bool numericAddress(const sockaddr_storage& from, socklen_t len, string* address) {
  sockaddr_storage sa = from;
  if (sa.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      sockaddr_in in4 = {};
      in4.sin_family = AF_INET;
      memcpy(&in4.sin_addr, &in6->sin6_addr.s6_addr[12], 4);
      memcpy(&sa, &in4, sizeof in4);
      len = sizeof in4;
    }
  }
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return false;
  }
  *address = host;
  return true;
}

}  // namespace

vd::DatagramCredentialScope::DatagramCredentialScope(const char* clientHost, const char* serverHost,
                                                     int serverPort) {
  HelloTarget& t = pending_hello;
  t.active = true;
  t.client_host = clientHost ? clientHost : "";
  t.server_host = serverHost ? serverHost : "";
  t.server_port = serverPort;
  // A datagram gets no answer to echo the nonce, but checkClientHello refuses a payload without
  // one.
  t.nonce = makeNonce();
}

// Clears the slot, so that a later datagram from this thread does not carry a credential made for
// this target.
vd::DatagramCredentialScope::~DatagramCredentialScope() { pending_hello = HelloTarget(); }

bool vd::authenticateDatagram(const ClientHello& hello, const sockaddr_storage& from, socklen_t fromLength,
                              const char* serverHost, int serverPort, PeerIdentity* peer, string* why) {
  // The version is checked here and not through readClientHello, which reads from a stream and
  // answers on it; a refused datagram is dropped in silence.
  if (hello.version < kMinHelloVersion) {
    if (why) *why = string::format("protocol version %d", hello.version);
    return false;
  }
  string address, canonical, nonce, reason;
  MungeCredential cred;
  if (!numericAddress(from, fromLength, &address)) {
    if (why) *why = "no source address";
    return false;
  }
  if (checkClientHello(hello, address, serverHost, serverPort, &cred, &canonical, &nonce, &reason) != kHelloAccepted) {
    if (why) *why = reason;
    return false;
  }
  *peer = PeerIdentity();
  completePeerIdentity(peer, cred.uid, cred.gid, canonical.c_str());
  // completePeerIdentity leaves method and pid alone, so they are the caller's to set. pid keeps
  // its default here, since munge reports no process id.
  peer->method = PeerMethod::kMunge;
  return true;
}

// Works from the socket's address alone, without a hello or credential: it tells which host is
// there, not which user.
bool vd::confirmedPeerHost(int fd, string* canonical, string* why) {
  string address;
  if (!peerAddress(fd, &address)) {
    if (why) *why = "no peer address";
    return false;
  }
  if (!vd::confirmedName(address.c_str(), canonical)) {
    if (why) *why = string::format("address %s has no forward-confirmed name", address.c_str());
    return false;
  }
  return true;
}

void vd::installPeerAuthentication() {
  helloCredential = mungeHelloCredential;
  verifyCmdParms = verifyHook;
}

bool vd::authenticateUnixPeer(int fd, PeerIdentity* peer, string* why) {
  // Linux can let SO_PEERCRED succeed on a socket of another family without giving real ids, so
  // the family is checked first.
  if (socketFamily(fd) != AF_UNIX) {
    if (why) *why = "not a Unix socket";
    return false;
  }
  struct ucred cred = {};
  if (!peerCredentials(fd, &cred, why)) return false;
  *peer = PeerIdentity();
  completePeerIdentity(peer, cred.uid, cred.gid, thisHost().c_str());
  peer->method = PeerMethod::kUnixStream;
  peer->pid = cred.pid;
  return true;
}

// Has no failure to report: the caller must already hold credentials that the kernel filled in.
// The host is this machine, because Unix sockets do not reach beyond it.
void vd::identityFromCredentials(const struct ucred& cred, PeerIdentity* peer) {
  *peer = PeerIdentity();
  completePeerIdentity(peer, cred.uid, cred.gid, thisHost().c_str());
  peer->method = PeerMethod::kUnixDatagram;
  peer->pid = cred.pid;
}

int vd::authenticateTcpClient(VdStream& s, int fd, const char* serverHost, int serverPort, PeerIdentity* peer,
                              string* why) {
  ClientHello hello;
  int heard = readClientHello(s, hello, why);
  if (heard != kHelloAccepted) return heard;
  MungeCredential cred;
  string canonical, nonce, reason;
  string address;
  // The hello has been read, so the client is waiting for an answer and gets a refusal, not
  // silence.
  if (!peerAddress(fd, &address)) return refuse(s, kHelloHostNotVerified, why, "no peer address");
  int checked = checkClientHello(hello, address, serverHost, serverPort, &cred, &canonical, &nonce, &reason);
  if (checked != kHelloAccepted) return refuse(s, checked, why, reason);
  string own_payload, own;
  // The hosts change places and the port is left out: the hello "VDN1|n1|cm|700|ab" is answered
  // with "VDN1|cm|n1|ab". The client's host is written as the hello gave it, because the client
  // compares it with the name it sent.
  own_payload.appendf("%s|%s|%s|%s", kPayloadTag, canonicalHostName(serverHost).c_str(), hello.host.c_str(),
                      nonce.c_str());
  // Made before *peer is filled: a server that cannot prove itself turns away even a client whose
  // own proof holds.
  if (!mungeEncode(own_payload, 0, &own, &reason)) {
    return refuse(s, kHelloBadCredential, why, string::format("cannot make own credential: %s", reason.c_str()));
  }
  *peer = PeerIdentity();
  completePeerIdentity(peer, cred.uid, cred.gid, canonical.c_str());
  peer->method = PeerMethod::kMunge;
  ServerHello answer;
  answer.result = kHelloAccepted;
  answer.credential = own;
  // The client counts as accepted only once the answer is sent. Otherwise *peer is emptied again,
  // so that no identity is left behind with a failed result.
  if (!sendServerHello(s, answer)) {
    *peer = PeerIdentity();
    if (why) *why = "cannot send the answer";
    return kHelloUnreadable;
  }
  return kHelloAccepted;
}

int vd::authenticateUnixClient(VdStream& s, int fd, PeerIdentity* peer, string* why) {
  PeerIdentity found;
  // The kernel is asked before anything is read from the client. *why was already set by
  // authenticateUnixPeer, so refuse gets a null pointer; passing `why` would replace the reason
  // with an empty text.
  if (!authenticateUnixPeer(fd, &found, why)) return refuse(s, kHelloBadCredential, nullptr, string());
  ClientHello hello;
  int heard = readClientHello(s, hello, why);
  if (heard != kHelloAccepted) return heard;
  ServerHello answer;
  // The answer carries no credential: on a Unix socket helloAsClient takes the server's uid from
  // SO_PEERCRED and looks only at the result.
  if (!sendServerHello(s, answer)) {
    if (why) *why = "cannot send the answer";
    return kHelloUnreadable;
  }
  *peer = found;
  return kHelloAccepted;
}

int vd::authenticateStreamClient(VdStream& s, int fd, const char* serverHost, int serverPort, PeerIdentity* peer,
                                 string* why) {
  if (socketFamily(fd) == AF_UNIX) return authenticateUnixClient(s, fd, peer, why);
  return authenticateTcpClient(s, fd, serverHost, serverPort, peer, why);
}

// Gathers the server's identity in `found` and copies it to *server at the very end, so a caller's
// identity is untouched by a failed attempt.
bool vd::helloAsClient(VdStream& s, int fd, const char* clientHost, const char* serverHost, int serverPort,
                       bool daemonPort, PeerIdentity* server, string* why) {
  PeerIdentity found;
  bool unix_socket = socketFamily(fd) == AF_UNIX;
  if (unix_socket) {
    // Security: check who holds the socket before telling it anything.
    struct ucred cred = {};
    if (!peerCredentials(fd, &cred, why)) return false;
    if (daemonPort && !isDaemonUid(cred.uid)) {
      if (why) *why = string::format("the socket is held by uid %d, not a daemon", static_cast<int>(cred.uid));
      return false;
    }
    completePeerIdentity(&found, cred.uid, cred.gid, thisHost().c_str(), false);
    found.method = PeerMethod::kUnixStream;
    found.pid = cred.pid;
  }
  // Kept in a local variable as well, because pending_hello is cleared before the answer that must
  // repeat the nonce arrives.
  string nonce = makeNonce();
  HelloTarget& t = pending_hello;
  // Inactive on a Unix socket, so the hook gives an empty credential there.
  t.active = !unix_socket;
  t.client_host = clientHost ? clientHost : "";
  t.server_host = serverHost ? serverHost : "";
  t.server_port = serverPort;
  t.nonce = nonce;
  ClientHello hello;
  hello.version = kProtocolVersion;
  hello.host = t.client_host;
  int sent = sendClientHello(s, hello);
  // Cleared whether or not the sending worked, before either path returns, so that no later hello
  // on this thread reuses this nonce.
  t = HelloTarget();
  if (!sent) {
    if (why) *why = "cannot send the hello";
    return false;
  }
  ServerHello answer;
  if (!receiveServerHello(s, answer)) {
    if (why) *why = "no readable answer to the hello";
    return false;
  }
  if (answer.result != kHelloAccepted) {
    if (why) *why = string::format("hello refused by %s (%d)", serverHost ? serverHost : "?", answer.result);
    return false;
  }
  if (!unix_socket) {
    MungeCredential cred;
    string reason;
    if (!mungeDecode(answer.credential, &cred, &reason)) {
      if (why) *why = string::format("server credential refused: %s", reason.c_str());
      return false;
    }
    std::vector<std::string> f = splitFields(cred.payload);
    // munged accepts a fresh credential whoever made it and for whatever purpose; the nonce is
    // what ties this one to the hello just sent, and the host names show that both sides mean the
    // same pair.
    if (f.size() != 4 || f[0] != kPayloadTag || nameCompare(f[1].c_str(), serverHost) != 0 ||
        nameCompare(f[2].c_str(), clientHost) != 0 || f[3] != nonce.c_str()) {
      if (why) *why = "server credential does not answer this hello";
      return false;
    }
    // Any user can have munge make a credential, so a well-formed answer does not yet show a
    // daemon; the uid does.
    if (daemonPort && !isDaemonUid(cred.uid)) {
      if (why) *why = string::format("the port is held by uid %d, not a daemon", static_cast<int>(cred.uid));
      return false;
    }
    // The server is proved by its uid above; its groups are not needed.
    completePeerIdentity(&found, cred.uid, cred.gid, serverHost, false);
    found.method = PeerMethod::kMunge;
  }
  if (server) *server = found;
  return true;
}
