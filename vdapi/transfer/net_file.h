// NetFile: sends or receives one whole file as one file body on a stream
// (file_body.h). The caller opens the file and positions the stream: a
// sender's body ends the record it is written into; a receiver starts
// reading where the stream stands (after a skip to the file's record) and
// leaves the stream at the end of that record.
//
// Neither operation ever holds more than one chunk of the file in memory.
#ifndef VDAPI_TRANSFER_NET_FILE_H
#define VDAPI_TRANSFER_NET_FILE_H

#include "vdapi/base/vd_string.h"

class FileDesc;
class NetRecordStream;

class NetFile {
 public:
  // `path` names the file in log lines; `file` is the open file and
  // `stream` the stream. Neither is owned. `file` may be null only for
  // the relays of PipedNetFile.
  NetFile(const string& path, FileDesc* file, NetRecordStream* stream);
  NetFile(const NetFile&) = delete;
  NetFile& operator=(const NetFile&) = delete;
  virtual ~NetFile();

  // Sends the file from its current offset. A regular file is announced
  // with its size at the start and exactly that many bytes are sent, so a
  // file that grows meanwhile arrives as it was when the send began; one
  // that shrinks, or any read error, sends the failure marker. Anything
  // else (a pipe) is sent to its end with the size unknown. Returns the
  // byte count; -1 with errno set when the file could not be read (the
  // receiver was told, the stream stays usable) or the stream failed.
  virtual long long send();
  // From here on a regular file's body carries at most `bytes` from the
  // offset (a transfer of a prefix); negative: no bound.
  void limitTo(long long bytes) { limit_ = bytes; }

  // Receives one body into the file and, for a regular file, fsyncs it so
  // that the caller may rename it into place. Returns the byte count, or
  // -1 with errno set: the sender's errno when it reported a failure, the
  // local one when the file could not be written (the rest of the body is
  // read and dropped, so the stream stays usable), EPROTO when the body
  // broke its form or its size, or the stream's failure. After a failure
  // the caller removes what was written.
  virtual long long receive();
  // The same without the fsync, for a caller that syncs a batch of
  // received files itself before it renames them into place.
  long long receiveUnsynced();

  const string& path() const { return path_; }
  // How the last failure left the streams: true while every stream the
  // operation touched is still in step with its peer (a receiver then
  // stands at the end of the body's record).
  bool streamsUsable() const { return usable_; }

 protected:
  void setUsable(bool usable) { usable_ = usable; }

  // The sender's and receiver's loops on any pair of file and stream.
  long long sendOn(NetRecordStream& s);
  long long receiveFrom(NetRecordStream& s, bool sync = true);

  string path_;
  FileDesc* file_;
  NetRecordStream* stream_;

 private:
  bool usable_ = true;
  long long limit_ = -1;
};

#endif
