// Streams over an XDR handle: the wire form of texts and elements. A stream
// does not own its handle; whoever made the handle destroys it after the
// stream. A stream is used by one thread at a time.
#ifndef VDAPI_NET_NET_STREAM_H
#define VDAPI_NET_NET_STREAM_H

#include <rpc/xdr.h>

#include "vdapi/base/vd_string.h"
#include "vdapi/model/element_fwd.h"

class NetStream {
 public:
  // REQUIRES: `xdrs` is not null and outlives the stream.
  explicit NetStream(XDR* xdrs) : xdrs_(xdrs) {}
  virtual ~NetStream();

  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  XDR* xdrs() const { return xdrs_; }
  // True when the handle reads (values are filled), false when it writes.
  bool decoding() const { return xdrs_->x_op == XDR_DECODE; }

  // A text as an XDR string: u_int length, the bytes, zero padding to four.
  // Decoding replaces `text`; a received text ends at its first NUL byte.
  // Memory grows only with the bytes that really arrive, whatever length the
  // peer announces. 1 on success, 0 on failure (`text` unchanged).
  int route(string& text);

  // The same wire form for a C text. Encoding a null pointer sends "".
  // Decoding stores a new malloc'd text in `text` (the caller frees it; the
  // old pointer is not freed). Under XDR_FREE the text is freed and the
  // pointer set to null. 1 on success, 0 on failure (`text` unchanged).
  int route(char*& text);

 private:
  XDR* xdrs_;
};

class VdStream : public NetStream {
 public:
  explicit VdStream(XDR* xdrs) : NetStream(xdrs) {}

  using NetStream::route;

  // Sends or receives one element in the element wire form; the pointer
  // itself is never replaced. 1 on success, 0 on failure. The element wire
  // form belongs to the data model, which overrides this; until then nothing
  // is written and the call fails, so no caller takes an element for sent.
  virtual int route(Element* const& element);
};

#endif
