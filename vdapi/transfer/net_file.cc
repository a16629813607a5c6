/*
 * Moves one open file over a record stream as a single body, chunk by chunk. The public calls only
 * check for a stream and hand over to sendOn and receiveFrom, which take the stream as an argument
 * so that a subclass can run them on another one. Both loops set usable_ afresh and clear it only
 * when the stream or the body's form breaks; after a local file error they still carry the body to
 * its marker.
 */
#include "vdapi/transfer/net_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "vdapi/log/dprintf.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/net_record_stream.h"
#include "vdapi/transfer/file_body.h"

namespace {

// False also for a null file or a failed fstat, so *st may be read only after true.
bool isRegular(FileDesc* file, struct stat* st) {
  return file != nullptr && fstat(file->fd(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

NetFile::NetFile(const string& path, FileDesc* file, NetRecordStream* stream)
    : path_(path), file_(file), stream_(stream) {}

NetFile::~NetFile() {}

long long NetFile::send() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  return sendOn(*stream_);
}

long long NetFile::receive() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  return receiveFrom(*stream_);
}

long long NetFile::receiveUnsynced() {
  if (stream_ == nullptr) {
    errno = EBADF;
    return -1;
  }
  return receiveFrom(*stream_, false);
}

long long NetFile::sendOn(NetRecordStream& s) {
  usable_ = true;
  s.encode();
  vd::BodyWriter writer(s);

  long long size = vd::kSizeUnknown;
  struct stat st;
  if (isRegular(file_, &st)) {
    off_t at = lseek(file_->fd(), 0, SEEK_CUR);
    // A failed lseek gives -1 and counts as offset 0; an offset past the end gives size 0. A
    // 100-byte file at offset 30 with a limit of 50 announces min(70, 50) = 50 bytes.
    size = std::max<long long>(0, static_cast<long long>(st.st_size) - std::max<long long>(0, at));
    if (limit_ >= 0) size = std::min(size, limit_);
  }
  if (!writer.size(size)) {
    usable_ = false;
    return -1;
  }

  int read_error = 0;
  long long sent = 0;
  // A null file is reported only after the size word, since the failure marker has to follow one.
  if (file_ == nullptr) read_error = EBADF;
  // No larger than the file and not cleared: every byte sent is read
  // into it first (a small command file needs no 64 KB of fresh pages).
  size_t capacity = size == vd::kSizeUnknown ? vd::kMaxChunk
                                             : static_cast<size_t>(std::min<long long>(vd::kMaxChunk, std::max(1LL, size)));
  std::unique_ptr<char[]> buffer(read_error ? nullptr : new char[capacity]);
  while (read_error == 0 && (size == vd::kSizeUnknown || sent < size)) {
    size_t want = capacity;
    if (size != vd::kSizeUnknown) want = static_cast<size_t>(std::min<long long>(want, size - sent));
    ssize_t got = file_->read(buffer.get(), want);
    if (got < 0) {
      read_error = errno ? errno : EIO;
      dprintfx(D_ALWAYS, "NetFile: cannot read %s after %lld bytes: %s.\n", path_.c_str(), sent,
               strerror(read_error));
      break;
    }
    if (got == 0) {
      // With an unknown size, end of input is the normal end; with an announced one bytes are
      // missing, and the reader would reject an end marker here.
      if (size == vd::kSizeUnknown) break;
      read_error = EIO;
      dprintfx(D_ALWAYS, "NetFile: %s became shorter while it was sent (%lld of %lld bytes).\n", path_.c_str(),
               sent, size);
      break;
    }
    if (!writer.chunk(buffer.get(), static_cast<int>(got))) {
      usable_ = false;
      return -1;
    }
    sent += got;
  }

  if (read_error) {
    if (!writer.fail(read_error)) {
      usable_ = false;
      return -1;
    }
    // The writer resets errno, so the read error is put back for the caller.
    errno = read_error;
    return -1;
  }
  if (!writer.end()) {
    usable_ = false;
    return -1;
  }
  return sent;
}

long long NetFile::receiveFrom(NetRecordStream& s, bool sync) {
  usable_ = true;
  s.decode();
  vd::BodyReader reader(s);
  if (!reader.size()) {
    usable_ = false;
    return -1;
  }
  int write_error = file_ == nullptr ? EBADF : 0;
  for (;;) {
    switch (reader.next()) {
      case vd::BodyItem::kChunk:
        // After the first write error, chunks are still read but no longer written: the stream
        // reaches the end of the body and the first errno is kept.
        if (write_error == 0 && file_->write(reader.data(), static_cast<size_t>(reader.length())) != reader.length())
          write_error = errno ? errno : EIO;
        continue;
      case vd::BodyItem::kEnd: {
        if (write_error) {
          dprintfx(D_ALWAYS, "NetFile: cannot write %s: %s.\n", path_.c_str(), strerror(write_error));
          errno = write_error;
          return -1;
        }
        struct stat st;
        if (sync && isRegular(file_, &st) && file_->sync() != 0) {
          int e = errno;
          dprintfx(D_ALWAYS, "NetFile: cannot sync %s: %s.\n", path_.c_str(), strerror(e));
          errno = e;
          return -1;
        }
        return reader.total();
      }
      case vd::BodyItem::kSenderFailed:
        errno = reader.senderErrno();
        return -1;
      case vd::BodyItem::kBroken:
        usable_ = false;
        return -1;
    }
  }
}
