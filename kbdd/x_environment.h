// What the X library reads from the process's environment and settings
// while it opens a display: XAUTHORITY and the display's name. A SIGHUP
// changes them on the signal thread while a tick may be opening the
// display, so both change and are read under one lock.
#ifndef KBDD_X_ENVIRONMENT_H
#define KBDD_X_ENVIRONMENT_H

#include <mutex>
#include <string>

namespace kbdd {

// The lock of XAUTHORITY and the display name. A leaf: nothing else is
// taken while it is held. Any thread.
std::mutex& xEnvironmentLock();

// Sets XAUTHORITY to `file` (replacing the entry, never adding one; an
// empty `file` leaves it empty, so that no authority file is read). Under
// the lock.
void setXAuthority(const char* file);

}  // namespace kbdd

#endif
