/*
 * Moves one XDR record per datagram through a single byte vector shared by the XDR handle and the
 * socket calls. A send hands the vector to the kernel and leaves the stream encoding from empty; a
 * receive fills it and leaves the stream decoding. The handle is rebuilt after the vector's
 * contents are replaced, so its position matches them.
 */
#include "vdapi/net/datagram_stream.h"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "vdapi/net/file_desc.h"
#include "vdapi/net/xdrvec.h"

VdDatagramStream::VdDatagramStream() : VdStream(&handle_) { xdrvec_create(&handle_, &bytes_, XDR_ENCODE); }

VdDatagramStream::~VdDatagramStream() { xdr_destroy(&handle_); }

void VdDatagramStream::reset(enum xdr_op op) {
  xdr_destroy(&handle_);
  xdrvec_create(&handle_, &bytes_, op);
}

bool VdDatagramStream::waitFor(FileDesc& fd, short events) { return vd::pollReady(fd.fd(), events, timeout()); }

int VdDatagramStream::sendTo(FileDesc& fd, const sockaddr* to, socklen_t to_length) {
  // A time-out returns before bytes_ is touched, so the encoded record is still there for another
  // call.
  if (!waitFor(fd, POLLOUT)) return 0;
  size_t n = bytes_.size();
  ssize_t put;
  do {
    put = ::sendto(fd.fd(), bytes_.data(), n, 0, to, to ? to_length : 0);
  } while (put < 0 && errno == EINTR);
  // Clearing and rebuilding may change errno, while the caller needs the one from sendto.
  int saved = errno;
  bytes_.clear();
  reset(XDR_ENCODE);
  errno = saved;
  if (put < 0) return 0;
  if (static_cast<size_t>(put) != n) {
    errno = EMSGSIZE;
    return 0;
  }
  return 1;
}

int VdDatagramStream::receiveFrom(FileDesc& fd, sockaddr_storage* from, socklen_t* from_length, struct ucred* cred,
                                  bool* cred_found) {
  if (cred_found) *cred_found = false;
  if (!waitFor(fd, POLLIN)) return 0;
  bytes_.assign(kMaxDatagram, 0);
  sockaddr_storage peer{};
  iovec iov = {bytes_.data(), bytes_.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred))];
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof peer;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd.fd(), &msg, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    bytes_.clear();
    reset(XDR_DECODE);
    return 0;
  }
  // Cuts the buffer to what arrived, so a 12-byte datagram decodes from 12 bytes and not from
  // 65536 with zeros behind.
  bytes_.resize(static_cast<size_t>(got));
  if (from) *from = peer;
  if (from_length) *from_length = msg.msg_namelen;
  if (cred != nullptr) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
        memcpy(cred, CMSG_DATA(c), sizeof *cred);
        if (cred_found) *cred_found = true;
      }
    }
  }
  reset(XDR_DECODE);
  return 1;
}
