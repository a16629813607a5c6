#include "vdapi/net/net_record_stream.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/sync/blocking_region.h"

int NetRecordStream::timeout_interval = FileDesc::kDefaultTimeout;

NetRecordStream::NetRecordStream(XDR* xdrs) : NetStream(xdrs), timeout_(timeout_interval) {}

NetRecordStream::NetRecordStream(FileDesc* fd, u_int sendsize, u_int recvsize)
    : fd_(fd), record_(true), timeout_(timeout_interval) {
  memset(&own_, 0, sizeof own_);
  xdrrec_create(&own_, sendsize, recvsize, this, readPart, writeAll);
  own_.x_op = XDR_ENCODE;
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

bool_t NetRecordStream::endofrecord(int now) {
  bool_t ok = record_ ? xdrrec_endofrecord(xdrs_, now) : TRUE;
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(int)", get_fd());
  return ok;
}

bool_t NetRecordStream::skiprecord() {
  dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
  record_bytes_ = 0;
  if (!record_) return TRUE;
  if (pristine_) {
    pristine_ = false;
    return TRUE;
  }
  return xdrrec_skiprecord(xdrs_);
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
  if (s->record_bytes_ >= vd::MAX_RECORD) {
    dprintfx(D_ALWAYS, "NetRecordStream: a record on fd %d is larger than %lld bytes; giving it up.\n", s->get_fd(),
             vd::MAX_RECORD);
    return -1;
  }
  ssize_t got;
  {
    vd::BlockingRegion region;
    got = s->fd_->read(buffer, static_cast<size_t>(length));
  }
  if (got <= 0) {
    // xdrrec takes 0 for "try again" and would spin: end of file is a
    // failure of the read in progress.
    if (got < 0) dprintfx(D_STREAM, "NetRecordStream: read on fd %d failed: %s.\n", s->get_fd(), strerror(errno));
    return -1;
  }
  s->record_bytes_ += got;
  return static_cast<int>(got);
}

int NetRecordStream::writeAll(void* self, void* buffer, int length) {
  NetRecordStream* s = static_cast<NetRecordStream*>(self);
  ssize_t put;
  {
    vd::BlockingRegion region;
    put = s->fd_->write(buffer, static_cast<size_t>(length));
  }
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
