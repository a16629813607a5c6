// The file steps of vddbconvert around the conversion itself: refusing the
// files of an earlier run, locking both queues, and putting the new queue
// in place so that "job_queue" is always one whole queue, old or new.
// All names are relative to the working folder. Single-threaded.
#ifndef COMMANDS_VDDBCONVERT_QUEUE_SWITCH_H
#define COMMANDS_VDDBCONVERT_QUEUE_SWITCH_H

#include <string>

namespace vd {

// The program name that the messages of these steps carry.
extern const char* const kConverterName;

// The first file of an earlier run that a conversion must not write over
// or mix in: the output queue (with its log), the backup pair, or
// `historyBackup` (empty: not checked). "" when there is none.
std::string staleConversionFile(const std::string& historyBackup);

// Message 15: the rename of `from` to `to` failed with `err`.
void reportRenameFailure(const std::string& from, const std::string& to, int err);

// Removes the output queue "job_queue_out" (the pair, its log and the
// log's index); a file already gone is no error.
void removeOutputQueue();

// The queue store's own lock (an exclusive flock on "<name>.dir") taken
// and held by this process, so that no queue daemon opens the queue
// meanwhile. Released by release() or the destructor.
class QueueLock {
 public:
  QueueLock() = default;
  ~QueueLock() { release(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;
  // True when the lock is held; false with errno (EWOULDBLOCK: in use).
  bool take(const std::string& name);
  void release();

 private:
  int fd_ = -1;
};

// A "-wal" or "-shm" file beside "<name>.pag", whose commits would not
// follow a rename of the pair: its name, or "" when there is none.
std::string leftLog(const std::string& name);

// How switchQueues ended.
enum class SwitchResult {
  kSwitched,     // "job_queue" is the new queue, "job_queue_in" the old
  kOldInPlace,   // nothing switched: the old queue is live, the output and backup removed
  kHalfRenamed,  // the new queue is live under its old header (the headers are equal)
};

// Makes "job_queue_in" a second name of the old pair (link), then renames
// "job_queue_out.pag" and "job_queue_out.dir" over "job_queue". Each
// failure is reported (message 15, with errno) and undone as far as it
// can be: before the ".pag" rename everything goes back and the output is
// removed. Both queues must be closed and locked.
SwitchResult switchQueues();

}  // namespace vd

#endif
