/*
 * Runs an XDR handle over a byte vector, encoding or decoding by constructor; a flush copies the
 * vector into the datum and rewinds for the next object.
 */
#include "vdapi/net/buffer_stream.h"

#include <cstdlib>
#include <cstring>

#include "vdapi/net/xdrvec.h"

VdBufferStream::VdBufferStream(datum* buffer) : VdStream(&handle_), buffer_(buffer) {
  xdrvec_create(&handle_, &bytes_, XDR_ENCODE);
}

VdBufferStream::VdBufferStream(const char* bytes, unsigned int length)
    : VdStream(&handle_), bytes_(bytes, bytes + length), buffer_(nullptr) {
  xdrvec_create(&handle_, &bytes_, XDR_DECODE);
}

VdBufferStream::~VdBufferStream() { xdr_destroy(&handle_); }

int VdBufferStream::xdrbuf_flush() {
  if (buffer_ == nullptr) return 0;
  char* copy = nullptr;
  if (!bytes_.empty()) {
    copy = static_cast<char*>(malloc(bytes_.size()));
    if (copy == nullptr) return 0;
    memcpy(copy, bytes_.data(), bytes_.size());
  }
  // Freed only once the copy exists, so a failed malloc leaves the old bytes in place.
  free(buffer_->dptr);
  buffer_->dptr = copy;
  buffer_->dsize = static_cast<int>(bytes_.size());
  clear();
  return 1;
}

void VdBufferStream::clear() {
  bytes_.clear();
  // The position must return to 0 with the emptied vector.
  xdr_setpos(&handle_, 0);
}
