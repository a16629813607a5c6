// PipedNetFile: file bodies between a daemon and a child process over a
// pair of pipe streams, and relays of bodies between the child and a
// socket stream with no local file. Every operation throws a VdError* on
// failure (the catcher deletes it); a soft error (VdError::kSoft) leaves
// every stream in step with its peer, and after a hard one droppedStream()
// names the streams that are out of step. A relay that loses its input
// still ends the body on its output with the failure marker, so the
// downstream receiver discards it instead of waiting.
#ifndef VDAPI_TRANSFER_PIPED_NET_FILE_H
#define VDAPI_TRANSFER_PIPED_NET_FILE_H

#include "vdapi/transfer/net_file.h"

class VdError;

class PipedNetFile : public NetFile {
 public:
  // `path` names the file in texts; `file` is the local file (null for the
  // relays); `socket` the transaction stream (null when only the pipes
  // are used); `in` the stream read from the child, `out` the one written
  // to it. None is owned.
  PipedNetFile(const string& path, FileDesc* file, NetRecordStream* socket, NetRecordStream* in,
               NetRecordStream* out);

  // The local file as one body on `out`; the byte count.
  long long sendFile();
  // One body from `in` into the local file (synced); the byte count.
  long long receiveFile();
  // One body from `in` relayed to `socket`, chunk by chunk.
  long long forwardFileToSocket();
  // One body from `socket` relayed to `out`.
  long long forwardFileToPipe();

  // True when the last operation's failure left `s` out of step with its
  // peer: the caller stops using it.
  bool droppedStream(const NetRecordStream* s) const;

 private:
  long long relay(NetRecordStream* from, NetRecordStream* to, const char* fromName, const char* toName);
  // Throws the error of a failed operation; `soft` when every stream is
  // still in step.
  [[noreturn]] void raise(bool soft, int err, const char* what);
  void drop(const NetRecordStream* s);

  NetRecordStream* socket_;
  NetRecordStream* in_;
  NetRecordStream* out_;
  const NetRecordStream* dropped_[2] = {nullptr, nullptr};
};

#endif
