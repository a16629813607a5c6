#include "vdapi/submit/sigpipe_block.h"

#include <pthread.h>
#include <time.h>

namespace vd {

namespace {

sigset_t pipeSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

}  // namespace

SigpipeBlock::SigpipeBlock() {
  sigset_t pipe = pipeSet();
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

SigpipeBlock::~SigpipeBlock() {
  // Only the outermost block takes a pending signal: an inner one finds
  // SIGPIPE blocked already in the mask it restores.
  if (!sigismember(&old_, SIGPIPE)) {
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      sigset_t pipe = pipeSet();
      timespec none{0, 0};
      sigtimedwait(&pipe, nullptr, &none);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vd
