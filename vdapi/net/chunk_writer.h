// ChunkWriter: writes an answer that is encoded into memory chunks onto a
// record stream from a thread of its own, while the caller goes on
// encoding the chunks that follow, so that the peer decodes the first
// objects while the rest is still being encoded. The stream carries the
// bytes it would carry if each chunk were written in turn on the caller's
// thread: its record marking cuts fragments by its own buffer, whatever
// the chunks' sizes.
//
// Made for a daemon that encodes under its model lock, which must never
// wait for a peer while it holds that lock: put() never waits; the chunks
// a slow peer has not taken yet wait in memory (at most the whole answer,
// which is what encoding it whole before writing held); each wait of the
// writer for room is bounded by the stream's time-out. The writer thread
// never takes the thread control: it only moves bytes.
//
// One thread (not the writer's own) uses a ChunkWriter.
#ifndef VDAPI_NET_CHUNK_WRITER_H
#define VDAPI_NET_CHUNK_WRITER_H

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/datum.h"

class VdStream;

// Takes an answer's chunks in order as an encoder fills them.
class ChunkSink {
 public:
  virtual ~ChunkSink() = default;
  // An empty memory stream, encoding under the answer's route word, with
  // room for about `bytes` bytes.
  virtual std::unique_ptr<VdBufferStream> chunk(size_t bytes) = 0;
  // Takes the filled `chunk`. False when nothing more can go (the peer
  // went away): the encoder stops.
  virtual bool put(std::unique_ptr<VdBufferStream> chunk) = 0;
};

class ChunkWriter : public ChunkSink {
 public:
  // Takes `stream` over until finish() returns; its chunks encode under
  // the route word the stream has now. REQUIRES: `stream` is encoding and
  // nobody else uses it until then.
  explicit ChunkWriter(VdStream& stream);
  // Finishes as finish(true) does when finish was not called.
  ~ChunkWriter() override;
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // A written chunk's memory, emptied, when one is kept; else a new one.
  std::unique_ptr<VdBufferStream> chunk(size_t bytes) override;
  // Queues `chunk` behind those before it and returns at once. False
  // (the chunk dropped) once a write failed: nothing more is written.
  bool put(std::unique_ptr<VdBufferStream> chunk) override;

  // Waits, with the thread control given up, until every chunk put was
  // written or a write failed; with `cut`, the chunks not yet written are
  // dropped instead (an answer given up). True when all that was put is on
  // the stream. Afterwards the stream is the caller's again (a record
  // left open, as the chunks left it). A second call returns the first's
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
