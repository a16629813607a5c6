/*
 * Exchanges job_queue for job_queue_out with hard links and renames in the working folder.
 * staleConversionFile and leftLog look for files that stand in the way, and QueueLock holds a
 * flock on a queue's header. switchQueues makes none of these checks itself, so they belong before
 * it. Its ".pag" rename is the turning point: a failure up to there is undone, a later one is only
 * reported.
 */
#include "commands/vddbconvert/queue_switch.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"

namespace vd {

const char* const kConverterName = "vddbconvert";

namespace {

constexpr unsigned long long kMsg = D_ALWAYS | D_NOHEADER | D_NLS;

bool present(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as present too.
  return ::lstat(path.c_str(), &st) == 0;
}

// Undoes the backup names; the old pair keeps its own.
void removeBackup() {
  ::unlink("job_queue_in.dir");
  ::unlink("job_queue_in.pag");
}

}  // namespace

void reportRenameFailure(const std::string& from, const std::string& to, int err) {
  dprintfx(kMsg, 9, 15, "%1$s: Cannot rename file name %2$s to file name %3$s.  Error (%4$ld) was: %5$s\n",
           kConverterName, from.c_str(), to.c_str(), static_cast<long>(err), strerror(err));
}

std::string staleConversionFile(const std::string& historyBackup) {
  static const char* const kNames[] = {"job_queue_out.dir", "job_queue_out.pag", "job_queue_out.pag-wal",
                                       "job_queue_out.pag-shm", "job_queue_in.dir", "job_queue_in.pag"};
  for (const char* name : kNames) {
    if (present(name)) return name;
  }
  if (!historyBackup.empty() && present(historyBackup)) return historyBackup;
  return "";
}

void removeOutputQueue() {
  for (const char* name : {"job_queue_out.pag-wal", "job_queue_out.pag-shm", "job_queue_out.pag", "job_queue_out.dir"}) {
    ::unlink(name);
  }
}

bool QueueLock::take(const std::string& name) {
  // Gives up a lock from an earlier call first, even if the new one then fails; one object holds
  // at most one lock.
  release();
  std::string dir = name + ".dir";
  fd_ = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) return false;
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // The close in release() may change errno, and the caller needs the one from flock.
    int saved = errno;
    release();
    errno = saved;
    return false;
  }
  return true;
}

void QueueLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string leftLog(const std::string& name) {
  for (const char* end : {".pag-wal", ".pag-shm"}) {
    std::string path = name + end;
    if (present(path)) return path;
  }
  return "";
}

SwitchResult switchQueues() {
  // Links, not renames: "job_queue" never goes missing, so a queue daemon
  // starting meanwhile cannot create an empty queue in its place.
  if (::link("job_queue.dir", "job_queue_in.dir") != 0) {
    reportRenameFailure("job_queue", "job_queue_in", errno);
    // No removeBackup here: nothing has been linked yet, and link fails on an existing name, so a
    // job_queue_in.dir found now is not ours to delete.
    removeOutputQueue();
    return SwitchResult::kOldInPlace;
  }
  if (::link("job_queue.pag", "job_queue_in.pag") != 0) {
    reportRenameFailure("job_queue", "job_queue_in", errno);
    removeBackup();
    removeOutputQueue();
    return SwitchResult::kOldInPlace;
  }
  if (::rename("job_queue_out.pag", "job_queue.pag") != 0) {
    reportRenameFailure("job_queue_out", "job_queue", errno);
    removeBackup();
    removeOutputQueue();
    return SwitchResult::kOldInPlace;
  }
  // The two headers are byte for byte the same, so the new database under
  // the old header is already a whole queue.
  if (::rename("job_queue_out.dir", "job_queue.dir") != 0) {
    reportRenameFailure("job_queue_out", "job_queue", errno);
    // Nothing is removed here: the old database now has only the name job_queue_in.pag, and
    // removeBackup would delete it.
    return SwitchResult::kHalfRenamed;
  }
  return SwitchResult::kSwitched;
}

}  // namespace vd
