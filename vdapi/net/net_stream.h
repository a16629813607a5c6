// NetStream: the base of every stream, an XDR handle with the wire forms of
// texts and byte buffers and the record operations. NetRecordStream
// (net_record_stream.h) puts a handle on a descriptor; VdStream
// (vd_stream.h) adds what the data model reads while routing. A stream is
// used by one thread at a time.
#ifndef VDAPI_NET_NET_STREAM_H
#define VDAPI_NET_NET_STREAM_H

#include <rpc/xdr.h>

#include "vdapi/base/vd_string.h"
#include "vdapi/model/element_fwd.h"
#include "vdapi/net/datum.h"

class NetStream {
 public:
  // A stream over a handle made by the caller, who destroys it after the
  // stream. REQUIRES: `xdrs` is not null and outlives the stream.
  explicit NetStream(XDR* xdrs) : xdrs_(xdrs) {}
  virtual ~NetStream();

  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  XDR* xdrs() const { return xdrs_; }
  // The direction is the handle's operation: 0 encode (send), 1 decode
  // (receive), 2 free.
  bool decoding() const { return xdrs_->x_op == XDR_DECODE; }
  bool encoding() const { return xdrs_->x_op == XDR_ENCODE; }
  void encode() { xdrs_->x_op = XDR_ENCODE; }
  void decode() { xdrs_->x_op = XDR_DECODE; }
  void setFree() { xdrs_->x_op = XDR_FREE; }

  // A text as an XDR string: u_int length, the bytes, zero padding to four.
  // Decoding replaces `text`; a received text ends at its first NUL byte.
  // A length above vd::MAX_WIRE_STRING fails before anything is read, and
  // memory grows only with the bytes that really arrive. 1 on success, 0 on
  // failure (`text` unchanged).
  int route(string& text);

  // The same wire form for a C text. Encoding a null pointer sends "".
  // Decoding stores a new malloc'd text in `text` (the caller frees it; the
  // old pointer is not freed). Under XDR_FREE the text is freed and the
  // pointer set to null. 1 on success, 0 on failure (`text` unchanged).
  int route(char*& text);

  // A buffer filled by a buffer stream: encoding writes its bytes as they
  // are, with no length in front (they already are XDR, so the receiver
  // reads the elements they hold). Under XDR_FREE the bytes are freed and
  // the datum emptied. Decoding cannot know where such bytes end and fails.
  // A null `buffer` fails. 1 on success, 0 on failure.
  int route(datum* buffer);

  // Wire integers are 32 bits (xdr_int) or explicitly 64
  // (vd_linux_xdr_int64_t); a native-width integer has no wire form.
  int route(long&) = delete;
  int route(unsigned long&) = delete;

  // Ends the record being written; `now` non-zero sends it at once. Traced
  // at D_STREAM as "bool_t NetStream::endofrecord(int)" with get_fd(),
  // whatever the result. A stream without record marking has nothing to
  // end and answers 1. Non-zero on success.
  virtual bool_t endofrecord(int now);

  // Skips what is left of the record being read, so the next read starts a
  // new record. Traced at D_STREAM as "bool_t NetStream::skiprecord()".
  // Without record marking: 1. Non-zero on success.
  virtual bool_t skiprecord();

  // The descriptor under the stream, -1 when it has none.
  virtual int get_fd() const { return -1; }

 protected:
  // For streams that make their own handle: they set xdrs_ before use.
  NetStream() : xdrs_(nullptr) {}
  XDR* xdrs_;
};

// The 64-bit wire integer (XDR hyper), for the values the protocol gives 64
// bits: limits, resource amounts, usage. Non-zero on success.
bool_t vd_linux_xdr_int64_t(XDR* xdrs, long long* value);

#endif
