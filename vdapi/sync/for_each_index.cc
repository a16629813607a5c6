/*
 * Threads claim indexes from a shared atomic counter, so uneven items balance themselves.
 */
#include "vdapi/sync/for_each_index.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vd {

void forEachIndex(size_t n, const std::function<void(size_t)>& fn, size_t maxThreads) {
  constexpr size_t kPerThread = 64;
  // For n = 200 the last bound is 200 / 64 = 3; below 64 it is 0 and the caller works alone.
  size_t threads = std::min<size_t>(
      {std::max<size_t>(1, maxThreads), std::max(1u, std::thread::hardware_concurrency()), n / kPerThread});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) fn(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; t++) helpers.emplace_back(work);
  work();
  for (std::thread& h : helpers) h.join();
}

}  // namespace vd
