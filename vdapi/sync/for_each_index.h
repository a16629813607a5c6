// Runs a piece of work for each index of a range on several threads: the
// decoders of stored records (the job queue's scan, the history walk) use
// it to decode a chunk of records at once.
#ifndef VDAPI_SYNC_FOR_EACH_INDEX_H
#define VDAPI_SYNC_FOR_EACH_INDEX_H

#include <cstddef>
#include <functional>

namespace vd {

// Calls `fn(i)` once for each i in [0, n), on the calling thread and up to
// `maxThreads` - 1 helpers (never more than the processors, nor one thread
// for fewer than 64 indexes), in no particular order; returns once every
// call has returned. `fn` must be safe to run on several threads at once
// for different indexes.
void forEachIndex(size_t n, const std::function<void(size_t)>& fn, size_t maxThreads = 8);

}  // namespace vd

#endif
