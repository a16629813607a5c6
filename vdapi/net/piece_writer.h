// PieceWriter: writes an answer that is encoded into memory pieces onto a
// record stream from a thread of its own, while the caller goes on
// encoding the pieces that follow, so that the peer decodes the first
// objects while the rest is still being encoded. The stream carries the
// bytes it would carry if each piece were written in turn on the caller's
// thread: its record marking cuts fragments by its own buffer, whatever
// the pieces' sizes.
//
// Made for a daemon that encodes under its model lock, which must never
// wait for a peer while it holds that lock: put() never waits; the pieces
// a slow peer has not taken yet wait in memory (at most the whole answer,
// which is what encoding it whole before writing held); each wait of the
// writer for room is bounded by the stream's time-out. The writer thread
// never takes the thread control: it only moves bytes.
//
// One thread (not the writer's own) uses a PieceWriter.
#ifndef VDAPI_NET_PIECE_WRITER_H
#define VDAPI_NET_PIECE_WRITER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/datum.h"

class VdStream;

// Takes an answer's pieces in order as an encoder fills them.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // An empty memory stream, encoding under the answer's route word, with
  // room for about `bytes` bytes.
  virtual std::unique_ptr<VdBufferStream> piece(size_t bytes) = 0;
  // Takes the filled `piece`. False when nothing more can go (the peer
  // went away): the encoder stops.
  virtual bool put(std::unique_ptr<VdBufferStream> piece) = 0;
};

class PieceWriter : public PieceSink {
 public:
  // Takes `stream` over until finish() returns; its pieces encode under
  // the route word the stream has now. REQUIRES: `stream` is encoding and
  // nobody else uses it until then.
  explicit PieceWriter(VdStream& stream);
  // Finishes as finish(true) does when finish was not called.
  ~PieceWriter() override;
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  // A written piece's memory, emptied, when one is kept; else a new one.
  std::unique_ptr<VdBufferStream> piece(size_t bytes) override;
  // Queues `piece` behind those before it and returns at once. False
  // (the piece dropped) once a write failed: nothing more is written.
  bool put(std::unique_ptr<VdBufferStream> piece) override;

  // Waits, with the thread control given up, until every piece put was
  // written or a write failed; with `cut`, the pieces not yet written are
  // dropped instead (an answer given up). True when all that was put is on
  // the stream. Afterwards the stream is the caller's again (a record
  // left open, as the pieces left it). A second call returns the first's
  // result.
  bool finish(bool cut = false);
  // The errno of the failed write; 0 while none failed.
  int error() const;

 private:
  void run();
  // Writes `p`'s bytes on the stream; false with errno set.
  bool writeOne(const VdBufferStream& p);

  VdStream& stream_;
  const int route_word_;
  datum unused_{nullptr, 0};
  std::thread thread_;
  bool finished_ = false;
  bool result_ = false;

  mutable std::mutex lock_;
  std::condition_variable changed_;
  // Under lock_: waiting to be written, oldest first; written and kept for
  // reuse; what the caller asked; what the writer met.
  std::deque<std::unique_ptr<VdBufferStream>> queue_;
  std::vector<std::unique_ptr<VdBufferStream>> spare_;
  bool closing_ = false;
  bool cut_ = false;
  bool failed_ = false;
  int error_ = 0;
};

#endif
