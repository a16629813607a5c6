/*
 * Encodes and decodes the records that open a connection, a transaction or a datagram, with shared
 * field helpers so that stream and datagram framing keep the same field order. Senders switch the
 * stream to encoding and receivers to decoding before the first field. Fields are chained so that
 * the first failure ends the call with 0, leaving the rest of the record unsent or unread.
 */
#include "vdapi/net/framing.h"

#include <rpc/xdr.h>

#include "vdapi/net/vd_stream.h"

static_assert(vd::kMaxHelloHost <= vd::kMaxHelloCredential, "one buffer holds either text");

namespace {

string noCredential(const VdStream&) { return string(); }

// Takes the value by copy because xdr_int wants a writable address even when encoding.
int routeInt(VdStream& s, int value) { return xdr_int(s.xdrs(), &value); }

int readInt(VdStream& s, int& value) { return xdr_int(s.xdrs(), &value); }

// A text of the hello, refused by its announced length before any of its
// bytes is read.
int readCappedText(VdStream& s, string& text, u_int cap) {
  u_int length = 0;
  if (!xdr_u_int(s.xdrs(), &length) || length > cap) return 0;
  // One byte more than the longest text, for the final zero: a length of 4096 puts it at index
  // 4096.
  char bytes[vd::kMaxHelloCredential + 1];
  if (!xdr_opaque(s.xdrs(), bytes, length)) return 0;
  bytes[length] = '\0';
  // Copied as a C string, so a text with a zero byte inside arrives cut at that byte.
  text = bytes;
  return 1;
}

int writeClientFields(VdStream& s, const vd::ClientHello& hello) {
  string host = hello.host;
  string credential = vd::helloCredential(s);
  return routeInt(s, vd::kHelloMagic) && routeInt(s, hello.version) && s.route(host) && s.route(credential);
}

int readClientFields(VdStream& s, vd::ClientHello& hello) {
  int magic = 0;
  if (!readInt(s, magic) || magic != vd::kHelloMagic) return 0;
  return readInt(s, hello.version) && readCappedText(s, hello.host, vd::kMaxHelloHost) &&
         readCappedText(s, hello.credential, vd::kMaxHelloCredential);
}

int writeHeader(VdStream& s, const vd::TransactionHeader& header) {
  return routeInt(s, header.command) && routeInt(s, header.version) && routeInt(s, header.route_word);
}

int readHeader(VdStream& s, vd::TransactionHeader& header) {
  if (!readInt(s, header.command) || !readInt(s, header.version) || !readInt(s, header.route_word)) return 0;
  // Set only once all three words are read, so a header cut short leaves the stream's route word
  // and peer version as they were.
  s.setRouteWord(header.route_word);
  s.setPeerVersion(header.version);
  return 1;
}

}  // namespace

string (*vd::helloCredential)(const VdStream& s) = noCredential;

int vd::sendClientHello(VdStream& s, const ClientHello& hello) {
  s.encode();
  return writeClientFields(s, hello) && s.endofrecord(1);
}

int vd::receiveClientHello(VdStream& s, ClientHello& hello) {
  s.decode();
  // Skipping what is left of the record lets the next decode start at the following one.
  return readClientFields(s, hello) && s.skiprecord();
}

int vd::sendServerHello(VdStream& s, const ServerHello& hello) {
  s.encode();
  string credential = hello.credential;
  return routeInt(s, kHelloMagic) && routeInt(s, hello.result) && s.route(credential) && s.endofrecord(1);
}

int vd::receiveServerHello(VdStream& s, ServerHello& hello) {
  s.decode();
  int magic = 0;
  if (!readInt(s, magic) || magic != kHelloMagic) return 0;
  return readInt(s, hello.result) && s.route(hello.credential) && s.skiprecord();
}

int vd::sendTransactionHeader(VdStream& s, const TransactionHeader& header) {
  s.encode();
  return writeHeader(s, header);
}

int vd::receiveTransactionHeader(VdStream& s, TransactionHeader& header) {
  s.decode();
  return readHeader(s, header);
}

int vd::sendDatagramHead(VdStream& s, const ClientHello& hello, const TransactionHeader& header) {
  s.encode();
  return writeClientFields(s, hello) && writeHeader(s, header);
}

int vd::receiveDatagramHead(VdStream& s, ClientHello& hello, TransactionHeader& header) {
  s.decode();
  return readClientFields(s, hello) && readHeader(s, header);
}
