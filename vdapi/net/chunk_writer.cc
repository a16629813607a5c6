#include "vdapi/net/chunk_writer.h"

#include <rpc/xdr.h>

#include <cerrno>
#include <system_error>

#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/blocking_region.h"

namespace {

// Written chunks kept for reuse: enough for the writer and the encoder to
// pass chunks back and forth, few enough that an answer's end leaves
// little memory behind.
constexpr size_t kSpareChunks = 4;

}  // namespace

ChunkWriter::ChunkWriter(VdStream& stream) : stream_(stream), route_word_(stream.routeWord()) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the chunks wait in memory and finish() writes
    // them on the caller's thread, as an answer encoded whole is written.
  }
}

ChunkWriter::~ChunkWriter() { finish(true); }

std::unique_ptr<VdBufferStream> ChunkWriter::chunk(size_t bytes) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!spare_.empty()) {
      std::unique_ptr<VdBufferStream> p = std::move(spare_.back());
      spare_.pop_back();
      return p;
    }
  }
  auto p = std::make_unique<VdBufferStream>(&unused_);
  p->reserve(bytes);
  p->setRouteWord(route_word_);
  return p;
}

bool ChunkWriter::put(std::unique_ptr<VdBufferStream> chunk) {
  std::lock_guard<std::mutex> g(lock_);
  if (failed_ || closing_) return false;
  queue_.push_back(std::move(chunk));
  changed_.notify_one();
  return true;
}

bool ChunkWriter::writeOne(const VdBufferStream& p) {
  const std::vector<char>& b = p.bytes();
  if (b.empty()) return true;
  errno = 0;
  return xdr_opaque(stream_.xdrs(), const_cast<char*>(b.data()), static_cast<u_int>(b.size())) != 0;
}

void ChunkWriter::run() {
  // Once the queue is closed the wait returns at once, and the loop ends
  // when the queue is empty.
  std::unique_lock<std::mutex> g(lock_);
  for (;;) {
    changed_.wait(g, [this] { return !queue_.empty() || closing_; });
    if (cut_) queue_.clear();
    if (queue_.empty()) return;
    std::unique_ptr<VdBufferStream> p = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    bool ok = writeOne(*p);
    int err = errno;
    g.lock();
    if (!ok) {
      failed_ = true;
      error_ = err != 0 ? err : EIO;
      queue_.clear();
      return;
    }
    if (spare_.size() < kSpareChunks) {
      p->clear();
      spare_.push_back(std::move(p));
    }
  }
}

bool ChunkWriter::finish(bool cut) {
  if (finished_) return result_;
  finished_ = true;
  {
    std::lock_guard<std::mutex> g(lock_);
    closing_ = true;
    cut_ = cut_ || cut;
    changed_.notify_one();
  }
  if (thread_.joinable()) {
    // The writer may wait for the peer up to the stream's time-out per
    // write: other threads run the daemon meanwhile.
    vd::BlockingRegion region;
    thread_.join();
  } else {
    // Without a writer thread the queue, closed now, is written here.
    run();
  }
  std::lock_guard<std::mutex> g(lock_);
  result_ = !failed_ && !cut_;
  spare_.clear();
  return result_;
}

int ChunkWriter::error() const {
  std::lock_guard<std::mutex> g(lock_);
  return error_;
}
