// The thread control's slice: how long a thread keeps the control across
// calls that would not block.
#ifndef VDAPI_SYNC_CONTROL_SLICE_H
#define VDAPI_SYNC_CONTROL_SLICE_H

namespace vd {

// True when the calling thread has held the thread control for more than a
// short slice (a millisecond) while others wait for it. Stream I/O that
// would not wait keeps the control until then, so that I/O ready at once
// costs no hand-over, yet a long run of it still lets the waiters in.
bool controlSliceOver();

}  // namespace vd

#endif
