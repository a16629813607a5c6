#include "vdapi/net/net_record_stream.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/sync/blocking_region.h"

int NetRecordStream::timeout_interval = FileDesc::kDefaultTimeout;

namespace {

// The record handle's own operations, kept once for the marked copies.
const XDR::xdr_ops* g_record_ops = nullptr;

long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NetRecordStream::NetRecordStream(XDR* xdrs) : NetStream(xdrs), timeout_(timeout_interval), record_limit_(vd::MAX_RECORD) {}

NetRecordStream::NetRecordStream(FileDesc* fd, u_int sendsize, u_int recvsize)
    : fd_(fd), record_(true), timeout_(timeout_interval), record_limit_(vd::MAX_RECORD) {
  memset(&own_, 0, sizeof own_);
  xdrrec_create(&own_, sendsize, recvsize, this, readPart, writeAll);
  own_.x_op = XDR_ENCODE;
  // Every read of an item passes through this stream, so that it knows
  // whether the record it stands in was read from (moveToNextRecord).
  markReadsOf(&own_);
  xdrs_ = &own_;
  // A new record stream believes it stands after the last fragment of a
  // record, where a read fails. Skipping now reads nothing and leaves it at
  // the start of the first record.
  xdrrec_skiprecord(&own_);
  pristine_ = true;
  fd_->setTimeout(timeout_);
}

NetRecordStream::~NetRecordStream() {
  if (record_) xdr_destroy(&own_);
}

int NetRecordStream::get_fd() const { return fd_ ? fd_->fd() : -1; }

void NetRecordStream::setTimeout(int seconds) {
  timeout_ = seconds < 0 ? 0 : seconds;
  if (fd_) fd_->setTimeout(timeout_);
}

void NetRecordStream::setReadDeadline(int seconds) {
  deadline_ms_ = seconds > 0 ? steadyMs() + 1000LL * seconds : 0;
  if (fd_ && deadline_ms_ == 0) fd_->setTimeout(timeout_);
}

long long NetRecordStream::recordBytes() const {
  if (record_) return record_bytes_;
  u_int at = xdrs_ ? xdr_getpos(xdrs_) : 0;
  return static_cast<long long>(at);
}

bool_t NetRecordStream::endofrecord(int now) {
  bool_t ok = record_ ? xdrrec_endofrecord(xdrs_, now) : TRUE;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", get_fd());
  return ok;
}

bool_t NetRecordStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  record_bytes_ = 0;
  read_since_skip_ = false;
  if (!record_) return TRUE;
  if (pristine_) {
    pristine_ = false;
    return TRUE;
  }
  return xdrrec_skiprecord(xdrs_);
}

bool_t NetRecordStream::moveToNextRecord() {
  if (!read_since_skip_) return TRUE;
  return skiprecord();
}

void NetRecordStream::markReadsOf(XDR* xdrs) {
  xdrs->x_ops = markedOps(xdrs->x_ops);
  xdrs->x_public = reinterpret_cast<char*>(this);
}

const XDR::xdr_ops* NetRecordStream::markedOps(const XDR::xdr_ops* record) {
  // One copy for the process: every record handle has libtirpc's same ops.
  static const XDR::xdr_ops* marked = [record] {
    g_record_ops = record;
    static XDR::xdr_ops ops = *record;
    ops.x_getlong = markedGetlong;
    ops.x_getbytes = markedGetbytes;
    ops.x_inline = markedInline;
    return &ops;
  }();
  return marked;
}

bool_t NetRecordStream::markedGetlong(XDR* xdrs, long* value) {
  reinterpret_cast<NetRecordStream*>(xdrs->x_public)->read_since_skip_ = true;
  return g_record_ops->x_getlong(xdrs, value);
}

bool_t NetRecordStream::markedGetbytes(XDR* xdrs, char* buffer, u_int length) {
  reinterpret_cast<NetRecordStream*>(xdrs->x_public)->read_since_skip_ = true;
  return g_record_ops->x_getbytes(xdrs, buffer, length);
}

int32_t* NetRecordStream::markedInline(XDR* xdrs, u_int length) {
  if (xdrs->x_op == XDR_DECODE) reinterpret_cast<NetRecordStream*>(xdrs->x_public)->read_since_skip_ = true;
  return g_record_ops->x_inline(xdrs, length);
}

bool NetRecordStream::eof() {
  if (!record_) return true;
  return xdrrec_eof(xdrs_) != 0;
}

int NetRecordStream::readPart(void* self, void* buffer, int length) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  s->pristine_ = false;
  // Security: a peer may send one endless record; the bytes of one record
  // are bounded, counted here as they come in.
  if (s->record_bytes_ >= s->record_limit_) {
    dprintfx(D_ALWAYS, "NetRecordStream: a record on fd %d is larger than %lld bytes; giving it up.\n", s->get_fd(),
             s->record_limit_);
    return -1;
  }
  if (s->deadline_ms_ > 0) {
    long long left = s->deadline_ms_ - steadyMs();
    if (left <= 0) {
      dprintfx(D_STREAM, "NetRecordStream: the deadline on fd %d passed.\n", s->get_fd());
      errno = ETIMEDOUT;
      return -1;
    }
    s->fd_->setTimeout(static_cast<int>(left / 1000), static_cast<int>(left % 1000) * 1000);
  }
  size_t want = static_cast<size_t>(length);
  if (s->marks_.followed) want = s->marks_.readable(want);
  // The descriptor gives the thread control up while it waits for data.
  ssize_t got = s->fd_->read(buffer, want);
  if (got <= 0) {
    // xdrrec takes 0 for "try again" and would spin: end of file is a
    // failure of the read in progress.
    if (got < 0) dprintfx(D_STREAM, "NetRecordStream: read on fd %d failed: %s.\n", s->get_fd(), strerror(errno));
    return -1;
  }
  if (s->marks_.followed) s->marks_.consumed(static_cast<const unsigned char*>(buffer), static_cast<size_t>(got));
  s->record_bytes_ += got;
  return static_cast<int>(got);
}

size_t NetRecordStream::RecordMarks::readable(size_t length) const {
  // A mark is read alone, so that the bytes after a record's last
  // fragment are never taken before the next record is asked for.
  size_t left = in_fragment ? fragment_left : 4 - mark_bytes;
  return length < left ? length : left;
}

void NetRecordStream::RecordMarks::consumed(const unsigned char* bytes, size_t n) {
  if (in_fragment) {
    fragment_left -= static_cast<uint32_t>(n);
    in_fragment = fragment_left > 0;
    return;
  }
  for (size_t i = 0; i < n; ++i) mark = (mark << 8) | bytes[i];
  mark_bytes += static_cast<int>(n);
  if (mark_bytes < 4) return;
  // The top bit says "last fragment"; where the record ends matters only
  // to the caller's poll, so it is not kept.
  fragment_left = mark & 0x7fffffffu;
  in_fragment = fragment_left > 0;
  mark = 0;
  mark_bytes = 0;
}

int NetRecordStream::writeAll(void* self, void* buffer, int length) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  // The descriptor gives the thread control up while it waits for room.
  ssize_t put = s->fd_->write(buffer, static_cast<size_t>(length));
  if (put != length) {
    dprintfx(D_STREAM, "NetRecordStream: write on fd %d failed: %s.\n", s->get_fd(), strerror(errno));
    return -1;
  }
  return length;
}

bool NetRecordStream::waitFor(short events) { return vd::pollReady(fd_->fd(), events, timeout_); }

int NetRecordStream::read(void* buffer, unsigned int length) {
  if (fd_ == nullptr) return -1;
  vd::BlockingRegion region;
  return static_cast<int>(fd_->read(buffer, length));
}

int NetRecordStream::write(void* buffer, unsigned int length) {
  if (fd_ == nullptr) return -1;
  vd::BlockingRegion region;
  return static_cast<int>(fd_->write(buffer, length));
}

int NetRecordStream::recvfrom(void* buffer, unsigned int length) {
  if (fd_ == nullptr) return -1;
  if (!waitFor(POLLIN)) return -1;
  peer_len_ = sizeof peer_addr_;
  ssize_t got;
  do {
    got = ::recvfrom(fd_->fd(), buffer, length, 0, reinterpret_cast<sockaddr*>(&peer_addr_), &peer_len_);
  } while (got < 0 && errno == EINTR);
  return static_cast<int>(got);
}

int NetRecordStream::send(void* buffer, unsigned int length) {
  if (fd_ == nullptr) return -1;
  if (!waitFor(POLLOUT)) return -1;
  ssize_t put;
  do {
    put = ::send(fd_->fd(), buffer, length, 0);
  } while (put < 0 && errno == EINTR);
  return static_cast<int>(put);
}

int NetRecordStream::sendto(void* buffer, unsigned int length) {
  if (fd_ == nullptr) return -1;
  if (!waitFor(POLLOUT)) return -1;
  ssize_t put;
  do {
    put = ::sendto(fd_->fd(), buffer, length, 0, reinterpret_cast<const sockaddr*>(&peer_addr_), peer_len_);
  } while (put < 0 && errno == EINTR);
  return static_cast<int>(put);
}
