// The wire form of one file body (docs/file-transfer.md). A body fills
// one record by itself:
//   hyper  size            the byte count, -1 when the sender cannot know it
//   int n, n bytes         chunks, 1 <= n <= kMaxChunk, XDR opaque padding
//   int 0                  complete
//   or int -1, int errno   the sender failed; the receiver discards
// then the end of the record. The readers and writers here move one item
// at a time so that no body is ever held in memory.
#ifndef VDAPI_TRANSFER_FILE_BODY_H
#define VDAPI_TRANSFER_FILE_BODY_H

#include <vector>

class NetRecordStream;

namespace vd {

constexpr int kMaxChunk = 65536;
constexpr long long kSizeUnknown = -1;

// What a body reader met next.
enum class BodyItem {
  kChunk,      // a chunk: its bytes are in the reader's buffer
  kEnd,        // the end marker, and the total matches the size
  kSenderFailed,  // the failure marker; senderErrno() holds the sender's errno
  kBroken,     // the stream failed or the peer broke the form; errno set
};

// Writes one body's items on a stream in encode mode. Every call returns
// true, or false with errno set (the stream failed; the body is not ended).
class BodyWriter {
 public:
  explicit BodyWriter(NetRecordStream& s) : s_(s) {}
  bool size(long long bytes);
  bool chunk(const char* data, int length);
  // The end marker, then the end of the record, sent at once.
  bool end();
  // The failure marker with `err`, then the end of the record.
  bool fail(int err);

 private:
  NetRecordStream& s_;
};

// Reads one body's items from a stream in decode mode.
class BodyReader {
 public:
  explicit BodyReader(NetRecordStream& s);
  // The size word; false with errno set (EPROTO for a size below -1).
  bool size();
  long long announced() const { return size_; }
  // The next item. A chunk past the announced size, an end before it, or
  // a length outside the form are kBroken with EPROTO.
  BodyItem next();
  const char* data() const { return buffer_.data(); }
  int length() const { return length_; }
  long long total() const { return total_; }
  int senderErrno() const { return sender_errno_; }
  // Reads and drops the rest of the body up to its end or failure marker,
  // so that the stream stays usable after a local failure. true when the
  // marker was reached.
  bool drain();

 private:
  NetRecordStream& s_;
  std::vector<char> buffer_;
  long long size_ = kSizeUnknown;
  long long total_ = 0;
  int length_ = 0;
  int sender_errno_ = 0;
};

// Reads and drops one whole body where the stream stands, each chunk
// bounded by the body's own size word. true when its end or failure
// marker came (the stream is still in step); false with errno set.
bool dropBody(NetRecordStream& s);

}  // namespace vd

#endif
