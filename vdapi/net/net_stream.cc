/*
 * Gives texts, byte buffers and 64-bit integers their wire form on an XDR handle. Each route picks
 * its work from the handle's operation, so one call can send, receive or free. Received text is
 * gathered in a local string and handed over once complete, which leaves the caller's value alone
 * on failure. The record operations here are those of a stream without record marking.
 */
#include "vdapi/net/net_stream.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "vdapi/log/dprintf.h"
#include "vdapi/net/wire_limits.h"

namespace {

bool encodeText(XDR* xdrs, const char* text, u_int length) {
  // xdr_opaque adds the zero padding: "abc" goes out as the length 3, three bytes and one zero,
  // eight bytes in all.
  return xdr_u_int(xdrs, &length) && xdr_opaque(xdrs, const_cast<char*>(text), length);
}

// Security: the announced length is bounded and never trusted for an
// allocation; the text is gathered piece by piece as its bytes arrive.
bool decodeText(XDR* xdrs, std::string& out) {
  u_int length = 0;
  if (!xdr_u_int(xdrs, &length) || length > static_cast<u_int>(vd::MAX_WIRE_STRING)) return false;
  char piece[vd::kWireTextPiece];
  out.clear();
  while (length > 0) {
    // xdr_opaque also consumes padding up to a multiple of four after each piece, so
    // vd::kWireTextPiece has to be such a multiple; otherwise bytes inside a long text would be
    // dropped as padding.
    u_int n = length < vd::kWireTextPiece ? length : vd::kWireTextPiece;
    if (!xdr_opaque(xdrs, piece, n)) return false;
    out.append(piece, n);
    length -= n;
  }
  return true;
}

}  // namespace

NetStream::~NetStream() {}

int NetStream::route(string& text) {
  switch (xdrs_->x_op) {
    case XDR_ENCODE:
      return encodeText(xdrs_, text.c_str(), static_cast<u_int>(text.length())) ? 1 : 0;
    case XDR_DECODE: {
      std::string got;
      if (!decodeText(xdrs_, got)) return 0;
      text = got.c_str();
      return 1;
    }
    case XDR_FREE:
      return 1;
  }
  return 0;
}

int NetStream::route(char*& text) {
  switch (xdrs_->x_op) {
    case XDR_ENCODE: {
      const char* t = text ? text : "";
      return encodeText(xdrs_, t, static_cast<u_int>(strlen(t))) ? 1 : 0;
    }
    case XDR_DECODE: {
      std::string got;
      if (!decodeText(xdrs_, got)) return 0;
      char* copy = strdup(got.c_str());
      if (copy == nullptr) return 0;
      text = copy;
      return 1;
    }
    case XDR_FREE:
      free(text);
      text = nullptr;
      return 1;
  }
  return 0;
}

int NetStream::route(datum* buffer) {
  if (buffer == nullptr) return 0;
  switch (xdrs_->x_op) {
    case XDR_ENCODE:
      if (buffer->dsize < 0) return 0;
      if (buffer->dsize == 0) return 1;
      return xdr_opaque(xdrs_, buffer->dptr, static_cast<u_int>(buffer->dsize)) ? 1 : 0;
    case XDR_DECODE:
      return 0;
    case XDR_FREE:
      free(buffer->dptr);
      buffer->dptr = nullptr;
      buffer->dsize = 0;
      return 1;
  }
  return 0;
}

bool_t NetStream::endofrecord(int now) {
  (void)now;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", get_fd());
  return TRUE;
}

bool_t NetStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  return TRUE;
}

bool_t vd_linux_xdr_int64_t(XDR* xdrs, long long* value) {
  // xdr_hyper wants a quad_t, which can be a different type from long long at the same width,
  // hence the copy.
  quad_t wire = static_cast<quad_t>(*value);
  if (!xdr_hyper(xdrs, &wire)) return FALSE;
  if (xdrs->x_op == XDR_DECODE) *value = static_cast<long long>(wire);
  return TRUE;
}
