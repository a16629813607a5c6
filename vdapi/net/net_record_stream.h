// NetRecordStream: a stream of XDR records (RFC 5531 record marking,
// libtirpc's xdrrec) on a descriptor: a TCP or Unix socket, a pipe, a file.
// Writers put at most (send buffer - 4) bytes in a fragment, 4092 with the
// default 4096-byte buffer; readers take fragments of any size. Every wait
// for the descriptor is bounded by the stream's time-out and gives the
// thread control up meanwhile. One thread uses a stream at a time.
#ifndef VDAPI_NET_NET_RECORD_STREAM_H
#define VDAPI_NET_NET_RECORD_STREAM_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "vdapi/net/net_stream.h"

class FileDesc;

class NetRecordStream : public NetStream {
 public:
  // The time-out, in seconds, that new streams get; 0 means no limit. The
  // framework sets it from the configuration before threads start.
  static int timeout_interval;
  static constexpr u_int kBufferSize = 4096;

  // A stream over a handle the caller made (memory, xdrvec): no descriptor
  // and no record marking. REQUIRES: `xdrs` outlives the stream.
  explicit NetRecordStream(XDR* xdrs);

  // A record stream on `fd`, encoding, positioned at the start of a record
  // for reading (a first skiprecord() consumes nothing). The descriptor's
  // time-out is set to timeout_interval. The stream does not own `fd`.
  // REQUIRES: `fd` is open and outlives the stream.
  explicit NetRecordStream(FileDesc* fd, u_int sendsize = kBufferSize, u_int recvsize = kBufferSize);

  // Destroys the stream's own handle (unsent bytes of an unended record
  // are dropped); the descriptor stays open.
  ~NetRecordStream() override;

  FileDesc* fileDesc() const { return fd_; }
  int get_fd() const override;

  // The stream's time-out in seconds (0: none); setting it also sets the
  // descriptor's.
  int timeout() const { return timeout_; }
  void setTimeout(int seconds);

  // One deadline for everything read from now on, `seconds` from now: each
  // read waits no longer than what is left of it, and none is made once it
  // passed, however slowly the bytes come. 0 clears it; the time-out
  // applies alone again. The framework bounds a whole hello so.
  void setReadDeadline(int seconds);

  // The bytes one record read from the descriptor may hold: vd::MAX_RECORD
  // unless raised (vd::MAX_DAEMON_ANSWER at most) for the answer of a peer
  // proved to be a daemon (VdStream::allowDaemonAnswer).
  long long recordLimit() const { return record_limit_; }

  bool_t endofrecord(int now) override;
  bool_t skiprecord() override;
  // Moves to the next record only when something was read since the last
  // skiprecord (or since the stream was made): XDR's own skip consumes the
  // peer's next record when nothing of the current one was read, and waits
  // for it when it has not come yet. So two moves in a row, with nothing
  // read between them, make one. Non-zero on success (also when there was
  // nothing to skip).
  bool_t moveToNextRecord();
  // From now on a read never goes past the fragment in hand, and a
  // fragment's mark is read alone: what the peer sent after the record
  // being read stays in the descriptor until it is asked for, so that a
  // poll of the descriptor tells whether the next request has come. For a
  // server that goes back to its loop between requests; call it before
  // the stream's first read.
  void followRecordMarks() { marks_.followed = true; }
  // True when an item was decoded from the stream since its last skip.
  bool readSinceSkip() const { return read_since_skip_; }
  // Starts the count of bytes read in this record again. A file body may be
  // longer than vd::MAX_RECORD; its reader bounds it by its own size word
  // and calls this as its chunks come in.
  void restartRecordCount() { record_bytes_ = 0; }
  // The bytes received for the record being read: read from the
  // descriptor since the last skiprecord, or, without record marking, the
  // handle's position. What the decoding budget is measured against.
  virtual long long recordBytes() const;
  // True when nothing more can be read: the peer closed, or the stream has
  // no record marking. Reads the descriptor when the buffer is empty.
  bool eof();

  // Raw descriptor operations; each returns -1 when the stream has no
  // descriptor. read and write wait no longer than the time-out; recvfrom
  // and sendto use the stream's peer address (datagram sockets), recvfrom
  // filling it. The counts are those of the system calls.
  virtual void post_ready() {}
  virtual int read(void* buffer, unsigned int length);
  virtual int recvfrom(void* buffer, unsigned int length);
  virtual int write(void* buffer, unsigned int length);
  virtual int send(void* buffer, unsigned int length);
  virtual int sendto(void* buffer, unsigned int length);

  // The peer of a datagram stream: filled by recvfrom, used by sendto.
  sockaddr_storage& peerAddress() { return peer_addr_; }
  socklen_t& peerAddressLength() { return peer_len_; }

 private:
  // The xdrrec callbacks: whole reads and writes through the descriptor,
  // -1 on failure, end of file or time-out (xdrrec then fails the route).
  static int readPart(void* self, void* buffer, int length);
  static int writeAll(void* self, void* buffer, int length);
  // The record handle's read operations, marking the stream as read.
  static bool_t markedGetlong(XDR* xdrs, long* value);
  static bool_t markedGetbytes(XDR* xdrs, char* buffer, u_int length);
  static int32_t* markedInline(XDR* xdrs, u_int length);
  static const XDR::xdr_ops* markedOps(const XDR::xdr_ops* record);
  // Waits up to the time-out for `events` on the descriptor; false on
  // time-out or error (errno set).
  bool waitFor(short events);

  // Where the reads stand in the peer's record marks (followRecordMarks).
  struct RecordMarks {
    bool followed = false;
    bool in_fragment = false;
    uint32_t fragment_left = 0;  // of the fragment in hand
    uint32_t mark = 0;           // the mark being read
    int mark_bytes = 0;
    // How many of `length` bytes the next read may take.
    size_t readable(size_t length) const;
    // Follows `n` bytes just read.
    void consumed(const unsigned char* bytes, size_t n);
  };

  XDR own_;
  FileDesc* fd_ = nullptr;
  RecordMarks marks_;
  bool record_ = false;
  // Freshly positioned at a record start: a skiprecord() now skips nothing.
  bool pristine_ = false;
  // An item was decoded since the last skiprecord (set by the handle's
  // read operations, which the record handle routes through this stream).
  bool read_since_skip_ = false;
  int timeout_;
  long long record_bytes_ = 0;  // read since the last skiprecord
  long long deadline_ms_ = 0;   // steady-clock milliseconds; 0: none

 protected:
  // For a subclass whose record handle `xdrs` is its own (a TLS record
  // layer): routes the handle's reads through this stream, so that
  // moveToNextRecord knows whether its record was read from. Call once,
  // after xdrrec_create. The subclass's skiprecord calls noteSkipped.
  void markReadsOf(XDR* xdrs);
  void noteSkipped() { read_since_skip_ = false; }

  long long record_limit_;
  sockaddr_storage peer_addr_{};
  socklen_t peer_len_ = 0;
};

#endif
