// VdBufferStream: a stream that encodes into memory and hands the bytes
// over as a datum, so an object can be encoded once and sent later, as is,
// to one or more peers (NetStream::route(datum*)). Also usable to decode
// bytes held in memory. One thread at a time.
#ifndef VDAPI_NET_BUFFER_STREAM_H
#define VDAPI_NET_BUFFER_STREAM_H

#include <vector>

#include "vdapi/net/datum.h"
#include "vdapi/net/vd_stream.h"

class VdBufferStream : public VdStream {
 public:
  // Encodes into memory; xdrbuf_flush moves the bytes into `buffer`.
  // REQUIRES: `buffer` outlives the stream (it is not owned).
  explicit VdBufferStream(datum* buffer);
  // Decodes `length` bytes copied from `bytes` (no datum).
  VdBufferStream(const char* bytes, unsigned int length);
  ~VdBufferStream() override;

  // Moves the bytes encoded since the last flush into the datum: its old
  // bytes are freed, its pointer becomes a new malloc'd block (null for no
  // bytes) and its size the count. The stream starts empty again. 1 on
  // success; 0 without a datum or without memory (the datum unchanged).
  int xdrbuf_flush();

  // The bytes encoded so far (or given to decode).
  const std::vector<char>& bytes() const { return bytes_; }
  // Room for `n` bytes of encoding without moving them as they grow.
  void reserve(size_t n) { bytes_.reserve(n); }
  // Drops the bytes encoded so far, keeping their memory for the next.
  void clear();

 private:
  XDR handle_;
  std::vector<char> bytes_;
  datum* buffer_;
};

#endif
