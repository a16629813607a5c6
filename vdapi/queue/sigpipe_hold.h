// Holds SIGPIPE back on the calling thread for a scope: a peer that
// closed while we write fails the write (EPIPE) instead of ending the
// program. A SIGPIPE raised meanwhile is taken before the mask goes back.
#ifndef VDAPI_QUEUE_SIGPIPE_HOLD_H
#define VDAPI_QUEUE_SIGPIPE_HOLD_H

#include <pthread.h>

#include <csignal>
#include <ctime>

namespace vd {

class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeHold() {
    if (sigismember(&old_, SIGPIPE)) return;  // held already: the outer scope drains
    timespec zero = {0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
};

}  // namespace vd

#endif
