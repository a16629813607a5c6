/*
 * Appends accounting records to two kinds of history file and hands their bytes to a transfer,
 * with one lock per object. An append reopens the file by its path, and unless device, inode and
 * size match what was remembered, the subclass looks for a torn last record and cuts it. init()
 * takes the lock and leaves the descriptor at offset 0 for the sender; complete() drops the bytes
 * sent and releases that lock. A failed append cuts the file back and clears its accounting bit,
 * and the administrators are mailed once the lock is free.
 */
#include "vdapi/history/history_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "vdapi/history/history_reader.h"
#include "vdapi/history/history_record.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/element.h"
#include "vdapi/model/job.h"
#include "vdapi/model/reservation.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {

constexpr int kJobBit = 0x1;
constexpr int kReservationBit = 0x8;
constexpr const char* kLockName = "History File Lock";

// -1 stands for a closed file or a failed fstat; cutBack() takes a negative size as "do nothing".
off_t fileSize(FileDesc* f) {
  struct stat st;
  if (f == nullptr || ::fstat(f->fd(), &st) != 0) return -1;
  return st.st_size;
}

}  // namespace

HistoryFile::HistoryFile(const string& path, vd::HistorySettings& settings, off_t transferLimit)
    : path_(path), transfer_limit_(transferLimit), settings_(settings) {}

// The derived destructors have already closed the file under the lock, so this normally finds
// file_ null.
HistoryFile::~HistoryFile() { HistoryFile::close(); }

void HistoryFile::open() {
  close();
  // Set before the shutdown test, so that an append during shutdown still sees a non-zero error
  // and does not count as written.
  open_error_ = ENOENT;
  if (settings_.shutting_down.load()) return;
  unsigned int mode = settings_.mode;
  string modeText = string::format("%03o", mode);
  // For a file that does not exist yet this fails and is only logged; the open below then creates
  // it.
  if (::chmod(path_.c_str(), mode) != 0) {
    dprintfx(D_ALWAYS, 1, 23, "%1$s: 3861-031 Cannot change mode on file %2$s to %3$s.\n", dprintf_command(),
             path_.c_str(), modeText.c_str());
  }
  dprintfx(D_SCHEDD, "%s: Attempting to open %s with permission %03o\n", "virtual void HistoryFile::open()",
           path_.c_str(), mode);
  file_ = FileDesc::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND, mode);
  if (file_ == nullptr) {
    // EIO stands in when errno is 0, because the appends take an error of 0 as success.
    open_error_ = errno ? errno : EIO;
    dprintfx(D_ALWAYS, "Cannot open history file %s. errno = %d\n", path_.c_str(), open_error_);
    return;
  }
  open_error_ = 0;
  // Walking the whole file at each append would grow costly, so it is done only when the file is
  // not the one last remembered.
  if (!tailKnown()) cutTornTail();
}

void HistoryFile::close() {
  delete file_;
  file_ = nullptr;
}

// Every return leaves the lock held, -1 and -2 included, so complete() must follow in each case.
// transfer_size_ is still 0 after those two, and complete() then removes nothing.
int HistoryFile::init() {
  vd::namedLock(lock_, vd::LockMode::kWrite, "virtual int HistoryFile::init()", kLockName);
  transfer_size_ = 0;
  open();
  if (file_ == nullptr) return -2;
  off_t size = ::lseek(file_->fd(), 0, SEEK_END);
  if (size < 1) return -1;
  off_t send = size;
  // The answer is an int: a larger file goes in parts of whole records,
  // each removed only once its transfer is acknowledged.
  if (size > transfer_limit_) {
    // With a limit of 1000 and records of 400, 500 and 300 bytes, the prefix is 900: the third
    // record would end at 1200 and waits for a later transfer.
    send = wholePrefix(transfer_limit_);
    if (send <= 0) {
      dprintfx(D_ALWAYS, "History file %s holds %lld bytes, and no whole record within the first %lld can be sent.\n",
               path_.c_str(), static_cast<long long>(size), static_cast<long long>(transfer_limit_));
      return -2;
    }
    dprintfx(D_ALWAYS, "History file %s holds %lld bytes, more than one transfer carries: its first %lld bytes of whole records are sent now, the rest later.\n",
             path_.c_str(), static_cast<long long>(size), static_cast<long long>(send));
  }
  ::lseek(file_->fd(), 0, SEEK_SET);
  transfer_size_ = send;
  // The cast keeps the value, since `send` is at most transfer_limit_, which is INT_MAX by
  // default.
  return static_cast<int>(send);
}

void HistoryFile::complete(int truncate) {
  if (truncate && file_ != nullptr && transfer_size_ > 0) {
    // The lock has been held since init(), so no append of this object came between: a larger file
    // means that init() answered a prefix.
    if (transfer_size_ < fileSize(file_)) {
      removePrefix(transfer_size_);
    } else if (::ftruncate(file_->fd(), 0) != 0) {
      dprintfx(D_ALWAYS, "Cannot empty history file %s: %s\n", path_.c_str(), strerror(errno));
    } else {
      file_->sync();
      rememberTail();
    }
  }
  transfer_size_ = 0;
  // A failed append clears the bit but leaves the file open; the next transfer closes it here. The
  // call is virtual, so a job file drops its stream as well.
  if (!acctEnabled()) close();
  vd::namedUnlock(lock_, "virtual void HistoryFile::complete(int)", kLockName);
}

// Builds the remainder beside the original, so that a failure at any step up to the rename leaves
// the history untouched. For a prefix of 900 in a file of 1200 bytes, bytes 900 to 1199 are
// copied.
bool HistoryFile::removePrefix(off_t prefix) {
  string rest = path_ + ".rest";
  string why;
  // O_TRUNC discards what an interrupted earlier run may have left under this name.
  std::unique_ptr<FileDesc> out(FileDesc::open(rest.c_str(), O_WRONLY | O_CREAT | O_TRUNC, settings_.mode));
  if (!out) {
    why = string::format("cannot create %s: %s", rest.c_str(), strerror(errno));
  } else {
    // The new file keeps the old one's owner, so the daemon finds it as it
    // left it.
    struct stat st;
    // A failed change of owner is only logged; the replacement goes on.
    if (::fstat(file_->fd(), &st) == 0 && ::fchown(out->fd(), st.st_uid, st.st_gid) != 0) {
      dprintfx(D_FULLDEBUG, "Cannot give %s the owner of %s: %s\n", rest.c_str(), path_.c_str(), strerror(errno));
    }
    std::vector<char> buf(65536);
    // Ends at end of file, or as soon as `why` is filled in by a failed read or a short write.
    for (off_t at = prefix; why.length() == 0;) {
      ssize_t n = ::pread(file_->fd(), buf.data(), buf.size(), at);
      // An interrupted read is repeated at the same offset, because `at` has not moved yet.
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0) {
        why = string::format("cannot read %s: %s", path_.c_str(), strerror(errno));
      } else if (out->write(buf.data(), static_cast<size_t>(n)) != n) {
        why = string::format("cannot write %s: %s", rest.c_str(), strerror(errno));
      }
      at += n;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the history's name
    // on a file whose contents were never written.
    if (why.length() == 0 && (out->sync() != 0 || out->close() != 0)) {
      why = string::format("cannot write %s: %s", rest.c_str(), strerror(errno));
    }
    if (why.length() == 0 && ::rename(rest.c_str(), path_.c_str()) != 0) {
      why = string::format("cannot rename %s to %s: %s", rest.c_str(), path_.c_str(), strerror(errno));
    }
    if (why.length() > 0) ::unlink(rest.c_str());
  }
  if (why.length() > 0) {
    dprintfx(D_ALWAYS, "Cannot remove the %lld bytes transferred from history file %s (%s); they stay and are sent again.\n",
             static_cast<long long>(prefix), path_.c_str(), why.c_str());
    return false;
  }
  // The rename is durable once the directory is synced.
  if (FileDesc::syncDirectoryOf(path_.c_str()) != 0) {
    dprintfx(D_ALWAYS, "Cannot sync the folder of history file %s: %s\n", path_.c_str(), strerror(errno));
  }
  // The rest is whole records: the next open need not walk it.
  open();
  rememberTail();
  return true;
}

void HistoryFile::cutBack(off_t size) {
  if (file_ == nullptr || size < 0) return;
  // The truncate and sync may change errno; the caller gets back the value the failed append left.
  int saved = errno;
  if (::ftruncate(file_->fd(), size) != 0) {
    dprintfx(D_ALWAYS, "Cannot cut history file %s back to %lld bytes after a failed append: %s\n", path_.c_str(),
             static_cast<long long>(size), strerror(errno));
  } else {
    file_->sync();
    rememberTail();
  }
  errno = saved;
}

void HistoryFile::rememberTail() {
  struct stat st;
  if (file_ == nullptr || ::fstat(file_->fd(), &st) != 0) {
    // -1 makes tailKnown() answer false, so the next open examines the tail again.
    known_size_ = -1;
    return;
  }
  known_dev_ = st.st_dev;
  known_ino_ = st.st_ino;
  known_size_ = st.st_size;
}

bool HistoryFile::tailKnown() const {
  struct stat st;
  if (file_ == nullptr || known_size_ < 0 || ::fstat(file_->fd(), &st) != 0) return false;
  // The inode tells a file replaced under the same name, the size one that has grown or shrunk
  // since the last whole record.
  return st.st_dev == known_dev_ && st.st_ino == known_ino_ && st.st_size == known_size_;
}

void HistoryFile::mailFailure(int error, const string& what, bool reservation) {
  if (settings_.admins.length() == 0) return;
  const char* cmd = dprintf_command();
  const string& host = OfficialHostname;
  string subject, line;
  dprintfToBuf(subject, 0x82, 20, 51, "%s: Problem with history file.", cmd);
  LocalMailer mailer;
  mailer.initialize(settings_.admins, string(""), subject);
  if (reservation) {
    dprintfToBuf(line, 0x82, 20, 57,
                 "%s: Error appending reservation %s to the reservation history file, errno = %d.\n", cmd,
                 what.c_str(), error);
    mailer.append_line("%s", line.c_str());
    dprintfToBuf(line, 0x82, 20, 58, "%s: Accounting for reservations has been disabled on machine: %s.\n", cmd,
                 host.c_str());
    mailer.append_line("%s", line.c_str());
  } else {
    dprintfToBuf(line, 0x82, 20, 52, "%s: Error appending job %s to the history file, errno = %d.\n", cmd,
                 what.c_str(), error);
    mailer.append_line("%s", line.c_str());
    dprintfToBuf(line, 0x82, 20, 53, "%s: Accounting has been disabled on machine: %s.\n", cmd, host.c_str());
    mailer.append_line("%s", line.c_str());
  }
  dprintfToBuf(line, 0x82, 20, 54, "%s: Re-enable with: vdctl -h %s reconfig or vdctl -h %s recycle.\n", cmd,
               host.c_str(), host.c_str());
  mailer.append_line("%s", line.c_str());
  mailer.send();
}

// ---- the job history file

JobHistoryFile::JobHistoryFile(const string& path, vd::HistorySettings& settings, off_t transferLimit)
    : HistoryFile(path, settings, transferLimit) {
  vd::namedLock(lock_, vd::LockMode::kWrite, "JobHistoryFile::JobHistoryFile(String&)", "Job History File Lock");
  // Opening has to wait for this constructor: open() may call cutTornTail(), which is still pure
  // virtual while the base is being built.
  JobHistoryFile::open();
  vd::namedUnlock(lock_, "JobHistoryFile::JobHistoryFile(String&)", "Job History File Lock");
}

JobHistoryFile::~JobHistoryFile() {
  vd::namedLock(lock_, vd::LockMode::kWrite, "JobHistoryFile::~JobHistoryFile()", "Job History File Lock");
  // The stream has to go here, since the base destructor closes only the descriptor.
  JobHistoryFile::close();
  vd::namedUnlock(lock_, "JobHistoryFile::~JobHistoryFile()", "Job History File Lock");
}

void JobHistoryFile::open() {
  HistoryFile::open();
  // The base open() has already run the virtual close(), so historyStream_ is null whenever the
  // file could not be opened.
  if (file_ == nullptr) return;
  // The stream is tied to one descriptor and is made anew at each open. It does not exist yet
  // while cutTornTail() runs.
  historyStream_ = new VdStream(file_);
  historyStream_->encode();
}

void JobHistoryFile::close() {
  HistoryFile::close();
  delete historyStream_;
  historyStream_ = nullptr;
}

bool JobHistoryFile::acctEnabled() { return (settings_.accounting.load() & kJobBit) != 0; }

void JobHistoryFile::cutTornTail() {
  vd::RecordScan scan = vd::scanHistoryRecords(file_->fd());
  switch (scan.tail) {
    case vd::RecordRead::kTorn:
      // A crash during an append left part of a record: it would hide every
      // record written after it from the readers.
      if (::ftruncate(file_->fd(), scan.whole_end) != 0) {
        dprintfx(D_ALWAYS, "Cannot cut the torn last record of history file %s: %s\n", path_.c_str(),
                 strerror(errno));
        return;
      }
      file_->sync();
      // With whole records ending at 5000 in a file of 5120 bytes, this reports 120 bytes cut at
      // offset 5000.
      dprintfx(D_ALWAYS, "History file %s ended in a torn record: cut %lld bytes at offset %lld.\n", path_.c_str(),
               static_cast<long long>(scan.file_end - scan.whole_end), static_cast<long long>(scan.whole_end));
      break;
    case vd::RecordRead::kBad:
      // Not ours to throw away: the administrator decides.
      dprintfx(D_ALWAYS, "History file %s: %s; new records are appended after it.\n", path_.c_str(),
               scan.why.c_str());
      break;
    case vd::RecordRead::kIoError:
      dprintfx(D_ALWAYS, "History file %s: %s.\n", path_.c_str(), scan.why.c_str());
      return;
    default:
      break;
  }
  // Also reached after a bad record, so the same tail is not scanned and logged at every append.
  // The returns above skip it, and the next open tries again.
  rememberTail();
}

off_t JobHistoryFile::wholePrefix(off_t limit) {
  vd::RecordScan scan = vd::scanHistoryRecords(file_->fd(), limit);
  if (scan.tail == vd::RecordRead::kIoError) {
    dprintfx(D_ALWAYS, "History file %s: %s.\n", path_.c_str(), scan.why.c_str());
    return -1;
  }
  // A torn or bad record is no error here: the records before it can still be sent. If there are
  // none, the 0 makes init() answer -2.
  return scan.whole_end;
}

// Does not look at the accounting bit; a caller that wants it respected asks acctEnabled() first.
void JobHistoryFile::append(Context* element) {
  Job* job = dynamic_cast<Job*>(element);
  int error = 0;
  vd::namedLock(lock_, vd::LockMode::kWrite, "virtual void JobHistoryFile::append(Context*)", kLockName);
  // Reopening by path means that a file moved away since the last append is created afresh.
  open();
  {
    // No transaction's filters while the record is encoded: the history
    // keeps the job as the queue daemon had it.
    vd::RouteScope::Enter none(nullptr);
    if (file_ == nullptr || job == nullptr) {
      error = file_ == nullptr ? openError() : EINVAL;
      // Only this file's bit is cleared: an accounting word of 9 becomes 8, and reservation
      // accounting goes on.
      settings_.accounting.fetch_and(~kJobBit);
    } else {
      // The file is in append mode and the lock is held, so the new record starts at this offset
      // and cutBack() can return to it.
      off_t before = fileSize(file_);
      // Needed at each append, because open() has just made a new stream.
      historyStream_->setRouteWord(vd::kRouteHistory);
      historyStream_->encode();
      Element* e = job;
      // Clears what the open may have left, so that a failure below does not report an old errno.
      errno = 0;
      bool ok = historyStream_->route(e) && historyStream_->endofrecord(1);
      if (!ok) {
        error = errno ? errno : EIO;
        settings_.accounting.fetch_and(~kJobBit);
        // What part of the record reached the file goes again.
        cutBack(before);
      }
      // Runs after a failed write too, but the first error is the one kept. If only the sync
      // fails, the record stays in the file and its size is not remembered, so the next open scans
      // it.
      if (file_->sync() != 0 && error == 0) {
        error = errno ? errno : EIO;
        settings_.accounting.fetch_and(~kJobBit);
      }
      if (error == 0) rememberTail();
    }
  }
  vd::namedUnlock(lock_, "virtual void JobHistoryFile::append(Context*)", kLockName);
  // The lock is already released, so other appends and transfers do not wait for the mail.
  if (error == 0) return;
  const char* id = job ? job->id().c_str() : "";
  const char* name = job ? job->name().c_str() : "";
  dprintfx(D_ALWAYS, "Writing %s[%s] to history file FAILED, errno = %d.\n", id, name, error);
  mailFailure(error, job ? job->name() : string(""), false);
}

// Reads through a reader of its own, opened by path, and leaves the append descriptor and its
// stream alone. It does not call open(), so a torn tail is not cut first.
int JobHistoryFile::holdsRecord(const string& jobId, int queueTime) {
  static const char* const kFn = "int JobHistoryFile::holdsRecord(const string&, int)";
  int found = 0;
  vd::namedLock(lock_, vd::LockMode::kWrite, kFn, kLockName);
  HistoryReader reader;
  struct stat st;
  // Only a missing file counts as holding nothing; another stat failure goes on to the reader,
  // whose own failure gives -1.
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    // A file never written holds no record.
    found = 0;
  } else if (reader.open(path_) != 0) {
    dprintfx(D_ALWAYS, "%s: %s\n", kFn, reader.error().c_str());
    found = -1;
  } else {
    Job* job = nullptr;
    int rc;
    while ((rc = reader.next(job)) == 1) {
      // Must be worked out before the job is freed on the next line.
      bool same = job->queueTime() == queueTime && strcmp(job->id().c_str(), jobId.c_str()) == 0;
      vd::freeElement(job);
      job = nullptr;
      if (same) {
        found = 1;
        break;
      }
    }
    // A match leaves the loop with rc still 1 and the end of the file gives 0, so only a failed
    // read turns the answer into -1.
    if (rc < 0) {
      dprintfx(D_ALWAYS, "%s: %s\n", kFn, reader.error().c_str());
      found = -1;
    }
  }
  vd::namedUnlock(lock_, kFn, kLockName);
  return found;
}

// ---- the reservation history file

ReservationHistoryFile::ReservationHistoryFile(const string& path, vd::HistorySettings& settings,
                                               off_t transferLimit)
    : HistoryFile(path, settings, transferLimit) {
  vd::namedLock(lock_, vd::LockMode::kWrite, "ReservationHistoryFile::ReservationHistoryFile(String&)",
                "Reservation History File Lock");
  // As for the job file, opened here because the base constructor cannot reach cutTornTail().
  HistoryFile::open();
  vd::namedUnlock(lock_, "ReservationHistoryFile::ReservationHistoryFile(String&)", "Reservation History File Lock");
}

ReservationHistoryFile::~ReservationHistoryFile() {
  vd::namedLock(lock_, vd::LockMode::kWrite, "ReservationHistoryFile::~ReservationHistoryFile()",
                "Reservation History File Lock");
  HistoryFile::close();
  vd::namedUnlock(lock_, "ReservationHistoryFile::~ReservationHistoryFile()", "Reservation History File Lock");
}

bool ReservationHistoryFile::acctEnabled() { return (settings_.accounting.load() & kReservationBit) != 0; }

// Searches backwards in blocks of 4096 bytes. For a limit of 10000 it reads 5904 to 9999, then
// 1808 to 5903, then 0 to 1807, and stops at the first newline found.
off_t ReservationHistoryFile::wholePrefix(off_t limit) {
  off_t keep = limit;
  char buf[4096];
  // Back from `limit` to the newline before it: a reservation's record
  // ends with its newline.
  while (keep > 0) {
    off_t from = keep > static_cast<off_t>(sizeof buf) ? keep - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = ::pread(file_->fd(), buf, static_cast<size_t>(keep - from), from);
    // A short read counts as an error, so `limit` must not exceed the file's size. Both callers
    // see to that.
    if (n != keep - from) {
      dprintfx(D_ALWAYS, "Cannot read reservation history file %s: %s\n", path_.c_str(), strerror(errno));
      return -1;
    }
    ssize_t i = n - 1;
    while (i >= 0 && buf[i] != '\n') --i;
    // The newline belongs to the record: found at offset 7000, it gives a prefix of 7001.
    if (i >= 0) return from + i + 1;
    keep = from;
  }
  return 0;
}

void ReservationHistoryFile::cutTornTail() {
  off_t size = fileSize(file_);
  // What follows the last newline is torn.
  off_t keep = wholePrefix(size);
  if (keep < 0) return;
  // In a file of 250 bytes whose last newline is at offset 199, `keep` is 200 and 50 bytes go. An
  // empty file gives 0 for both and is left alone.
  if (keep != size) {
    if (::ftruncate(file_->fd(), keep) != 0) {
      dprintfx(D_ALWAYS, "Cannot cut the torn last record of reservation history file %s: %s\n", path_.c_str(),
               strerror(errno));
      // Leaves the tail unremembered, so the next open tries the cut again.
      return;
    }
    file_->sync();
    dprintfx(D_ALWAYS, "Reservation history file %s ended in a torn record: cut %lld bytes at offset %lld.\n",
             path_.c_str(), static_cast<long long>(size - keep), static_cast<long long>(keep));
  }
  rememberTail();
}

void ReservationHistoryFile::append(Context* element) {
  Reservation* r = dynamic_cast<Reservation*>(element);
  int error = 0;
  vd::namedLock(lock_, vd::LockMode::kWrite, "virtual void ReservationHistoryFile::append(Context*)", kLockName);
  open();
  if (file_ == nullptr || r == nullptr) {
    error = file_ == nullptr ? openError() : EINVAL;
    settings_.accounting.fetch_and(~kReservationBit);
  } else {
    string text;
    // The text has to end with a newline, as cutTornTail() takes anything after the last one for a
    // torn record.
    r->getHistory(text);
    off_t before = fileSize(file_);
    errno = 0;
    ssize_t n = file_->write(text.c_str(), static_cast<size_t>(text.length()));
    // A short write is a failure too; cutBack() then removes the part that was written.
    if (n != static_cast<ssize_t>(text.length())) {
      error = errno ? errno : EIO;
      settings_.accounting.fetch_and(~kReservationBit);
      cutBack(before);
    }
    if (file_->sync() != 0 && error == 0) {
      error = errno ? errno : EIO;
      settings_.accounting.fetch_and(~kReservationBit);
    }
    // Remembered only after a successful sync, so the next append can skip the search for a torn
    // tail.
    if (error == 0) rememberTail();
  }
  vd::namedUnlock(lock_, "virtual void ReservationHistoryFile::append(Context*)", kLockName);
  if (error == 0) return;
  string id = r ? r->id() : string("");
  dprintfx(D_ALWAYS, "RES: Writing %s to reservation history file FAILED, errno = %d.\n", id.c_str(), error);
  // `id` is empty when the element was not a Reservation; `true` selects the reservation wording
  // of the mail.
  mailFailure(error, id, true);
}
