// Proving identities when a connection opens (docs/identity.md).
//
// Server side, at accept: a Unix stream peer is known from SO_PEERCRED; a
// TCP peer by the munge credential of its hello, whose payload
//   "VDN1|client host|server host|server port|nonce"
// must decode (munged: not forged, not expired, not replayed), name this
// server and port, and name the host its source address resolves to
// (forward-confirmed). The server answers with its own credential
//   "VDN1|server host|client host|nonce"
// so that the client can refuse a port taken over by an ordinary user.
//
// Every call here may block (munged, resolver, user database) and is
// thread-safe; the caller is the connection's own thread. None of them
// closes the descriptor: after a refusal the caller closes it.
#ifndef VDAPI_AUTH_PEER_AUTH_H
#define VDAPI_AUTH_PEER_AUTH_H

#include <sys/socket.h>
#include <sys/types.h>

#include "vdapi/auth/peer_identity.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/net/framing.h"

class VdStream;

namespace vd {

// The oldest protocol version a hello may carry; below it the server
// answers kHelloBadVersion.
constexpr int kMinHelloVersion = 1;

// The result of a server-side authentication when no hello could be read
// (nothing was answered).
constexpr int kHelloUnreadable = -4;

// The canonical name of the host at the other end of the connected socket
// `fd`, forward-confirmed (the name resolves back to the address). True
// with *canonical set; false with *why (may be null).
bool confirmedPeerHost(int fd, string* canonical, string* why = nullptr);

// Installs the library's hooks: vd::helloCredential (munge credentials for
// helloAsClient) and vd::verifyCmdParms (the verifier check of received
// command records). Call once, before threads start; the framework's
// do_sec_setup does it.
void installPeerAuthentication();

// Server side, Unix stream socket: the peer's pid, uid and gid from
// SO_PEERCRED; host is this machine. True with *peer filled; false with
// *why (may be null) telling why (not a Unix socket, getsockopt failed).
bool authenticateUnixPeer(int fd, PeerIdentity* peer, string* why = nullptr);

// Server side, Unix datagram: *peer from the credentials the kernel passed
// with the datagram (VdDatagramStream::receiveFrom with SO_PASSCRED).
void identityFromCredentials(const struct ucred& cred, PeerIdentity* peer);

// Server side, UDP: the datagram's hello fields (receiveDatagramHead)
// checked as a TCP hello, the source address `from` standing for the
// connection's. True with *peer filled; false with *why (may be null):
// the datagram is dropped. There is no answer, so nothing proves the
// server to the sender.
bool authenticateDatagram(const ClientHello& hello, const sockaddr_storage& from, socklen_t fromLength,
                          const char* serverHost, int serverPort, PeerIdentity* peer, string* why = nullptr);

// Client side, UDP: while one lives, sendDatagramHead on this thread puts
// a munge credential for `serverHost`:`serverPort` from `clientHost` in
// the datagram. Without one a datagram carries no credential (right for
// Unix datagram sockets, whose receiver has the kernel's word).
class DatagramCredentialScope {
 public:
  DatagramCredentialScope(const char* clientHost, const char* serverHost, int serverPort);
  ~DatagramCredentialScope();
  DatagramCredentialScope(const DatagramCredentialScope&) = delete;
  DatagramCredentialScope& operator=(const DatagramCredentialScope&) = delete;
};

// Server side, TCP: reads the client's hello on `s` (over `fd`), checks it
// as described above for `serverHost`:`serverPort` and sends the answer.
// Returns kHelloAccepted with *peer filled, or the refusal result that was
// sent (kHelloBadCredential, kHelloHostNotVerified, kHelloBadVersion);
// kHelloUnreadable when the hello could not be read at all (bad magic, a
// credential above kMaxHelloCredential, end of file): nothing is sent
// then. *why (may be null) gets the reason, for the log. The caller closes
// on any refusal.
int authenticateTcpClient(VdStream& s, int fd, const char* serverHost, int serverPort, PeerIdentity* peer,
                          string* why = nullptr);

// Server side, Unix stream: SO_PEERCRED, then the hello (whose credential
// is ignored: the kernel's word is better) and the answer. Results as
// authenticateTcpClient.
int authenticateUnixClient(VdStream& s, int fd, PeerIdentity* peer, string* why = nullptr);

// Either of the two, by the socket's family.
int authenticateStreamClient(VdStream& s, int fd, const char* serverHost, int serverPort, PeerIdentity* peer,
                             string* why = nullptr);

// Client side: sends the hello on `s` (connected over `fd`) from
// `clientHost` to `serverHost`:`serverPort` and checks the answer: the
// result must be kHelloAccepted and, on TCP, the server's credential must
// decode, be fresh, carry our nonce and name both hosts; on a Unix socket
// SO_PEERCRED tells the server's uid. With `daemonPort` the server must run
// as uid 0 or the administrative user (SorvaneUid). True with *server
// (may be null) filled; false with *why (may be null) telling why: the
// caller closes the connection.
bool helloAsClient(VdStream& s, int fd, const char* clientHost, const char* serverHost, int serverPort,
                   bool daemonPort, PeerIdentity* server = nullptr, string* why = nullptr);

}  // namespace vd

#endif
