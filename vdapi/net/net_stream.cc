#include "vdapi/net/net_stream.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Bytes read per step when decoding a text: a multiple of four, so that only
// the last step reads the XDR padding.
constexpr u_int kChunk = 4096;

bool encodeText(XDR* xdrs, const char* text, u_int length) {
  return xdr_u_int(xdrs, &length) && xdr_opaque(xdrs, const_cast<char*>(text), length);
}

// Security: the announced length is not trusted for an allocation; the text
// is gathered piece by piece as its bytes arrive.
bool decodeText(XDR* xdrs, std::string& out) {
  u_int length = 0;
  if (!xdr_u_int(xdrs, &length) || length > INT_MAX) return false;
  char piece[kChunk];
  out.clear();
  while (length > 0) {
    u_int n = length < kChunk ? length : kChunk;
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

int VdStream::route(Element* const& element) {
  (void)element;
  return 0;
}
