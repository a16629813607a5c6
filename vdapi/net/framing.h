// Connection framing, one form for every program (docs/wire.md):
// - the hello, the first record each way on a stream connection: the
//   client's magic, version, official host name and credential; the
//   server's magic, result and credential; a refusal is followed by a
//   close;
// - the transaction header, opening each transaction in the record that
//   carries its body: command code, the sender's protocol version and
//   route word; code 0 ends the connection;
// - a datagram: the client's hello fields, the header and the body in one
//   record.
// Pipes, files and the starter's descriptor-passing socket carry neither.
// The credential is an opaque text; the identity code makes and checks it.
#ifndef VDAPI_NET_FRAMING_H
#define VDAPI_NET_FRAMING_H

#include "vdapi/base/vd_string.h"

class VdStream;

namespace vd {

constexpr int kHelloMagic = 0x56444E31;  // "VDN1"

// The longest credential a hello may carry (a munge credential is a few
// hundred bytes). A longer length fails the hello before its bytes are
// read, far below the general text bound.
constexpr unsigned int kMaxHelloCredential = 4096;

// The longest host name a hello may carry: a full domain name is at most
// 1,024 bytes with its final dot. Checked the same way, before any of its
// bytes is read.
constexpr unsigned int kMaxHelloHost = 1025;

// The server's answer to a hello.
enum HelloResult : int {
  kHelloAccepted = 0,
  kHelloBadCredential = -1,
  kHelloHostNotVerified = -2,
  kHelloBadVersion = -3,
};

struct ClientHello {
  int version = 0;
  string host;        // the client's official host name
  string credential;  // a munge credential on TCP, empty on Unix sockets
};

struct ServerHello {
  int result = kHelloAccepted;
  string credential;
};

struct TransactionHeader {
  int command = 0;  // 0 ends the connection
  int version = 0;
  int route_word = 0;
};

// IDENTITY HOOK: the credential a client puts in its hello (and datagram
// head) on `s`: munge text on a TCP connection, empty on a Unix socket.
// The identity code installs it before the first connection; until then
// the credential sent is empty. Set it before threads start.
extern string (*helloCredential)(const VdStream& s);

// Encodes the client's hello (host and version as given, the credential
// from helloCredential; hello.credential is not sent) and ends the record,
// sent at once. 1 / 0.
int sendClientHello(VdStream& s, const ClientHello& hello);
// Decodes a client's hello and skips to the end of its record. 0 when the
// record cannot be read, its magic is wrong, its host is longer than
// kMaxHelloHost or its credential longer than kMaxHelloCredential.
int receiveClientHello(VdStream& s, ClientHello& hello);

// The server's side: 1 / 0, as above.
int sendServerHello(VdStream& s, const ServerHello& hello);
int receiveServerHello(VdStream& s, ServerHello& hello);

// Encodes the header; the body follows in the same record, and the caller
// ends it. 1 / 0.
int sendTransactionHeader(VdStream& s, const TransactionHeader& header);
// Decodes the header and makes its route word the stream's route word and
// its version the stream's peer version (the caller also records the
// version in the peer's machine). 1 / 0.
int receiveTransactionHeader(VdStream& s, TransactionHeader& header);

// A datagram's framing before its body: the client's hello fields, then
// the header; on receipt the stream takes the word and version as above.
// The magic of a received datagram is checked. 1 / 0.
int sendDatagramHead(VdStream& s, const ClientHello& hello, const TransactionHeader& header);
int receiveDatagramHead(VdStream& s, ClientHello& hello, TransactionHeader& header);

}  // namespace vd

#endif
