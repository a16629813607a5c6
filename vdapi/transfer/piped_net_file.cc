/*
 * Carries a file body between a local file and a pipe, or from one stream to another with no file
 * at all. The file cases run the loops of NetFile on in_ or out_, while both forwarding calls
 * share relay. Failures here end in raise, which throws: a soft error means that the streams
 * touched are still in step, and after a hard one dropped_ holds the lost streams until the next
 * operation clears it.
 */
#include "vdapi/transfer/piped_net_file.h"

#include <cerrno>
#include <cstring>

#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/net/net_record_stream.h"
#include "vdapi/transfer/file_body.h"

PipedNetFile::PipedNetFile(const string& path, FileDesc* file, NetRecordStream* socket, NetRecordStream* in,
                           NetRecordStream* out)
    : NetFile(path, file, socket), socket_(socket), in_(in), out_(out) {}

bool PipedNetFile::droppedStream(const NetRecordStream* s) const {
  return s != nullptr && (dropped_[0] == s || dropped_[1] == s);
}

// Two slots are enough because an operation uses at most two streams; a repeated drop takes no
// second slot.
void PipedNetFile::drop(const NetRecordStream* s) {
  if (droppedStream(s)) return;
  dropped_[dropped_[0] ? 1 : 0] = s;
}

// Never returns: the callers depend on the throw to leave their function. An err of 0 is shown as
// EIO.
void PipedNetFile::raise(bool soft, int err, const char* what) {
  unsigned long long flags = D_ALWAYS | D_NOHEADER | (soft ? VdError::kSoft : 0);
  throw new VdError(1, flags, "The file %s %s: %s.\n", path_.c_str(), what, strerror(err ? err : EIO));
}

long long PipedNetFile::sendFile() {
  dropped_[0] = dropped_[1] = nullptr;
  if (out_ == nullptr || file_ == nullptr) raise(true, EBADF, "cannot be sent without a file and a stream");
  long long n = sendOn(*out_);
  if (n >= 0) return n;
  int err = errno;
  if (!streamsUsable()) {
    drop(out_);
    raise(false, err, "could not be sent to the child process");
  }
  raise(true, err, "could not be read");
}

long long PipedNetFile::receiveFile() {
  dropped_[0] = dropped_[1] = nullptr;
  if (in_ == nullptr || file_ == nullptr) raise(true, EBADF, "cannot be received without a file and a stream");
  long long n = receiveFrom(*in_);
  if (n >= 0) return n;
  int err = errno;
  if (!streamsUsable()) {
    drop(in_);
    raise(false, err, "could not be received from the child process");
  }
  raise(true, err, "was not received");
}

long long PipedNetFile::forwardFileToSocket() {
  return relay(in_, socket_, "the child process", "the transaction stream");
}

long long PipedNetFile::forwardFileToPipe() {
  return relay(socket_, out_, "the transaction stream", "the child process");
}

long long PipedNetFile::relay(NetRecordStream* from, NetRecordStream* to, const char* fromName,
                              const char* toName) {
  dropped_[0] = dropped_[1] = nullptr;
  if (from == nullptr || to == nullptr) raise(true, EBADF, "cannot be relayed without both streams");
  string failure;
  from->decode();
  to->encode();
  vd::BodyReader reader(*from);
  vd::BodyWriter writer(*to);

  // The input failed: the output still gets a whole body, ending in the
  // failure marker, so that its receiver discards what it got.
  auto inputLost = [&](int err, bool sizeSent) {
    drop(from);
    // A marker has to follow a size word, so an unknown size goes out first if none was sent. If
    // this fails as well, both streams count as dropped.
    bool told = (sizeSent || writer.size(vd::kSizeUnknown)) && writer.fail(err);
    if (!told) drop(to);
    dprintfx(D_ALWAYS, "PipedNetFile: %s failed while %s was relayed: %s.\n", fromName, path_.c_str(),
             strerror(err));
    failure = string("could not be read from ") + fromName;
    raise(false, err, failure.c_str());
  };
  // The output failed: the rest of the input is read and dropped, so that
  // the input stays in step.
  auto outputLost = [&](int err) {
    drop(to);
    if (!reader.drain()) drop(from);
    dprintfx(D_ALWAYS, "PipedNetFile: %s failed while %s was relayed: %s.\n", toName, path_.c_str(),
             strerror(err));
    failure = string("could not be written to ") + toName;
    raise(false, err, failure.c_str());
  };

  // Both helpers throw, so the loop starts only once the size has been read and passed on; an
  // announced -1 is relayed unchanged.
  if (!reader.size()) inputLost(errno, false);
  if (!writer.size(reader.announced())) outputLost(errno);
  for (;;) {
    switch (reader.next()) {
      case vd::BodyItem::kChunk:
        // This chunk has already left the input, so draining goes on with the next item.
        if (!writer.chunk(reader.data(), reader.length())) outputLost(errno);
        continue;
      case vd::BodyItem::kEnd:
        // outputLost would be wrong here: the end marker has been read, and a drain would look for
        // another item beyond this body.
        if (!writer.end()) {
          int err = errno;
          drop(to);
          failure = string("could not be written to ") + toName;
          raise(false, err, failure.c_str());
        }
        return reader.total();
      case vd::BodyItem::kSenderFailed: {
        int err = reader.senderErrno();
        if (!writer.fail(err)) {
          // The input is at its end already: nothing is left to drain.
          int lost = errno;
          drop(to);
          failure = string("could not be written to ") + toName;
          raise(false, lost, failure.c_str());
        }
        // Both streams have reached the end of the body, so the error is soft although the file
        // did not arrive.
        failure = string("was not sent by ") + fromName;
        raise(true, err, failure.c_str());
      }
      case vd::BodyItem::kBroken:
        // Also reached when the input breaks the form, such as a chunk length of 70000, which
        // gives EPROTO. The size word is already out, so only the failure marker is still owed.
        inputLost(errno, true);
    }
  }
}
