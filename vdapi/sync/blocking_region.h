// Gives the thread control up for the length of a blocking wait and takes
// it back at the end. Every library call that can block puts one around
// the blocking part (poll, read, waitpid, a condition wait), so that while
// one thread waits another may run the daemon's code.
//
//   { vd::BlockingRegion region; n = ::poll(fds, 1, timeout); }
//
// A region on a thread without the control does nothing; nested regions
// are fine (the inner finds the control already given up). The caller must
// hold no library mutex that the control holder may want.
#ifndef VDAPI_SYNC_BLOCKING_REGION_H
#define VDAPI_SYNC_BLOCKING_REGION_H

#include "vdapi/sync/thread.h"

namespace vd {

class BlockingRegion {
 public:
  BlockingRegion() : had_control_(Thread::loseControl() != 0) {}
  ~BlockingRegion() {
    if (had_control_) Thread::gainControl();
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  bool had_control_;
};

}  // namespace vd

#endif
