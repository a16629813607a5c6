// A write to a connection whose peer has closed must fail, not end the
// command with SIGPIPE: while one of these lives, the signal is blocked on
// the calling thread, and one that was raised meanwhile is taken before
// the thread's mask is restored. Nested blocks are fine.
#ifndef VDAPI_SUBMIT_SIGPIPE_BLOCK_H
#define VDAPI_SUBMIT_SIGPIPE_BLOCK_H

#include <signal.h>

namespace vd {

class SigpipeBlock {
 public:
  SigpipeBlock();
  ~SigpipeBlock();
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

}  // namespace vd

#endif
