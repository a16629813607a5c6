/*
 * Replaces the final status file in one step: the bytes go to a temporary file in the same
 * directory, are synced, and the file is then renamed over the target. A reader therefore finds
 * either the old file or the complete new one.
 */
#include "starter/final_status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "starter/starter.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/proc/euid_switch.h"

namespace vd {

int writeFinalStatus(const string& path, const datum& bytes) {
  EuidSwitch root(0);
  // For path /x/st and pid 42 this is /x/st.new.42; staying in one directory keeps the rename
  // within a single file system.
  string temp = path + ".new." + string(static_cast<int>(getpid()));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // A file left by an earlier starter of this pid: never followed, only
    // removed.
    ::unlink(temp.c_str());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    dprintfx(D_ALWAYS, "%s Cannot create final status file %s. errno=%d [%s]\n", Starter::step_id, temp.c_str(),
             errno, strerror(errno));
    return -1;
  }
  const char* p = bytes.dptr;
  // A negative size counts as zero and produces an empty file.
  size_t left = bytes.dsize > 0 ? static_cast<size_t>(bytes.dsize) : 0;
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      dprintfx(D_ALWAYS, "%s Cannot write final status file %s. errno=%d [%s]\n", Starter::step_id, temp.c_str(),
               errno, strerror(errno));
      ::close(fd);
      ::unlink(temp.c_str());
      return -1;
    }
    // write may take fewer bytes than asked, so the loop continues with the rest.
    p += w;
    left -= static_cast<size_t>(w);
  }
  // Synced before the rename, so a crash afterwards does not leave path naming unwritten data.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    dprintfx(D_ALWAYS, "%s Cannot write final status file %s. errno=%d [%s]\n", Starter::step_id, temp.c_str(), errno,
             strerror(errno));
    ::unlink(temp.c_str());
    return -1;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    dprintfx(D_ALWAYS, "%s Cannot rename final status file to %s. errno=%d [%s]\n", Starter::step_id, path.c_str(),
             errno, strerror(errno));
    ::unlink(temp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace vd
