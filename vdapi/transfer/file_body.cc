#include "vdapi/transfer/file_body.h"

#include <rpc/xdr.h>

#include <cerrno>

#include "vdapi/net/net_record_stream.h"

namespace vd {

namespace {

// A failed XDR call on a record stream leaves errno as the descriptor left
// it, or untouched at the peer's end of file: clear it first, and name a
// plain close.
bool failed(bool ok) {
  if (!ok && errno == 0) errno = ECONNRESET;
  return !ok;
}

constexpr int kEndMarker = 0;
constexpr int kFailMarker = -1;

}  // namespace

bool BodyWriter::size(long long bytes) {
  errno = 0;
  return !failed(vd_linux_xdr_int64_t(s_.xdrs(), &bytes));
}

bool BodyWriter::chunk(const char* data, int length) {
  errno = 0;
  if (failed(xdr_int(s_.xdrs(), &length))) return false;
  return !failed(xdr_opaque(s_.xdrs(), const_cast<char*>(data), static_cast<u_int>(length)));
}

bool BodyWriter::end() {
  int marker = kEndMarker;
  errno = 0;
  if (failed(xdr_int(s_.xdrs(), &marker))) return false;
  return !failed(s_.endofrecord(1));
}

bool BodyWriter::fail(int err) {
  int marker = kFailMarker;
  if (err <= 0) err = EIO;
  errno = 0;
  if (failed(xdr_int(s_.xdrs(), &marker)) || failed(xdr_int(s_.xdrs(), &err))) return false;
  return !failed(s_.endofrecord(1));
}

BodyReader::BodyReader(NetRecordStream& s) : s_(s), buffer_(kMaxChunk) {}

bool BodyReader::size() {
  errno = 0;
  if (failed(vd_linux_xdr_int64_t(s_.xdrs(), &size_))) return false;
  if (size_ < kSizeUnknown) {
    errno = EPROTO;
    return false;
  }
  return true;
}

BodyItem BodyReader::next() {
  length_ = 0;
  int n = 0;
  errno = 0;
  if (failed(xdr_int(s_.xdrs(), &n))) return BodyItem::kBroken;
  if (n == kEndMarker) {
    if (size_ != kSizeUnknown && total_ != size_) {
      errno = EPROTO;
      return BodyItem::kBroken;
    }
    return BodyItem::kEnd;
  }
  if (n == kFailMarker) {
    if (failed(xdr_int(s_.xdrs(), &sender_errno_))) return BodyItem::kBroken;
    if (sender_errno_ <= 0) sender_errno_ = EIO;
    return BodyItem::kSenderFailed;
  }
  if (n < 1 || n > kMaxChunk || (size_ != kSizeUnknown && total_ + n > size_)) {
    errno = EPROTO;
    return BodyItem::kBroken;
  }
  if (failed(xdr_opaque(s_.xdrs(), buffer_.data(), static_cast<u_int>(n)))) return BodyItem::kBroken;
  // The body's own size word bounds it; the record limit would stop files
  // that are merely large.
  s_.restartRecordCount();
  length_ = n;
  total_ += n;
  return BodyItem::kChunk;
}

bool BodyReader::drain() {
  for (;;) {
    switch (next()) {
      case BodyItem::kChunk:
        continue;
      case BodyItem::kEnd:
      case BodyItem::kSenderFailed:
        return true;
      case BodyItem::kBroken:
        return false;
    }
  }
}

bool dropBody(NetRecordStream& s) {
  BodyReader reader(s);
  return reader.size() && reader.drain();
}

}  // namespace vd
