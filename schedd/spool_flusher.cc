#include "schedd/spool_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "vdapi/sync/blocking_region.h"

namespace {

// At most this many threads wait for file data in one pass, one more for
// every few files beyond the first few.
constexpr size_t kSyncThreads = 8;
constexpr size_t kFilesPerSyncThread = 4;

int syncFd(int fd, bool dataOnly) {
  int rc;
  do {
    rc = dataOnly ? ::fdatasync(fd) : ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

}  // namespace

SpoolFlusher::SpoolFlusher(std::string dir) : dir_(std::move(dir)) {
  thread_ = std::thread([this] { run(); });
}

SpoolFlusher::~SpoolFlusher() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int SpoolFlusher::flush(const std::vector<Move>& moves) {
  if (moves.empty()) return 0;
  Request r;
  r.moves = &moves;
  vd::BlockingRegion region;
  std::unique_lock<std::mutex> g(mu_);
  if (stopping_) return ESHUTDOWN;
  pending_.push_back(&r);
  wake_.notify_one();
  done_.wait(g, [&] { return r.done; });
  return r.result;
}

long SpoolFlusher::passes() {
  std::lock_guard<std::mutex> g(mu_);
  return passes_;
}

void SpoolFlusher::run() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    wake_.wait(g, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) {
      if (stopping_) return;
      continue;
    }
    std::vector<Request*> batch(pending_.begin(), pending_.end());
    pending_.clear();
    g.unlock();
    pass(batch);
    g.lock();
    passes_++;
    for (Request* r : batch) r->done = true;
    done_.notify_all();
  }
}

void SpoolFlusher::pass(std::vector<Request*>& batch) {
  struct Open {
    Request* request;
    const Move* move;
    int fd;
    int error = 0;
  };
  std::vector<Open> files;
  // Start the write-back of every file first, so the disk sees them all
  // before the pass waits for any.
  for (Request* r : batch) {
    for (const Move& m : *r->moves) {
      int fd = ::open(m.temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        if (r->result == 0) r->result = errno;
        continue;
      }
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      files.push_back(Open{r, &m, fd, 0});
    }
  }
  // The waits for the data run on several threads at once: the file
  // system then writes many files' metadata in one journal commit, where
  // one wait after the other pays a commit each.
  std::atomic<size_t> next{0};
  auto syncSome = [&] {
    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
      Open& f = files[i];
      f.error = syncFd(f.fd, true);
      ::close(f.fd);
      f.fd = -1;
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(files.size() / kFilesPerSyncThread, kSyncThreads - 1);
  for (size_t i = 0; i < wanted; ++i) {
    try {
      helpers.emplace_back(syncSome);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer threads do the same work
    }
  }
  syncSome();
  for (std::thread& t : helpers) t.join();
  for (Open& f : files) {
    if (f.error && f.request->result == 0) f.request->result = f.error;
  }
  // Only whole data goes under a final name.
  bool renamed = false;
  for (Open& f : files) {
    if (f.request->result != 0) continue;
    if (::rename(f.move->temp.c_str(), f.move->final_name.c_str()) != 0) {
      f.request->result = errno;
      continue;
    }
    renamed = true;
  }
  if (!renamed) return;
  int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int e = dfd < 0 ? errno : syncFd(dfd, false);
  if (dfd >= 0) ::close(dfd);
  if (e) {
    for (Request* r : batch) {
      if (r->result == 0) r->result = e;
    }
  }
}
