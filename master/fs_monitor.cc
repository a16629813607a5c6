/*
 * Measures free bytes and free inodes of the file systems that hold the master's directories and
 * passes the figures to terminate, suspend and notify thresholds. start_fs_monitor halts the old
 * timer, lets buildMonitors create one monitor per kind and file system from the configuration,
 * and gives them to a new FileSystemIntervalTimer. That timer checks its monitors once while it is
 * constructed and then at the set interval. The old timer must be halted but still exist while
 * buildMonitors runs, because new thresholds take over the state of the old ones.
 */
#include "master/fs_monitor.h"

#include <cerrno>
#include <cstring>

#include "master/master.h"
#include "vdapi/base/formats.h"
#include "vdapi/config/configuration.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/sync/thread.h"

namespace {

// The default behind statfsFn. All calls in this file go through that pointer, so replacing it
// replaces the figures everywhere.
int systemStatfs(const char* path, struct statfs* out) { return ::statfs(path, out); }

constexpr long kReiserMagic = 0x52654973;

// `i` must be 0 or 1. The words are copied out because the members of fsid_t have no portable
// name; the assertion stops the build where the type has another size.
int fsidWord(const struct statfs& fs, int i) {
  int words[2];
  static_assert(sizeof(fs.f_fsid) == sizeof(words), "fsid is two words");
  memcpy(words, &fs.f_fsid, sizeof(words));
  return words[i];
}

}  // namespace

FileSystemMonitor::StatfsFn FileSystemMonitor::statfsFn = systemStatfs;

// fs_ is filled here and not left to the first check, because sameFileSystem needs its id while
// further directories are being sorted in.
FileSystemMonitor::FileSystemMonitor(Kind kind, const string& path) : kind_(kind) {
  dirs_.push_back(path);
  statfsFn(path.c_str(), &fs_);
}

FileSystemMonitor::~FileSystemMonitor() = default;

// Compares the id only, not the kind. Callers compare the kind themselves or keep one list per
// kind.
bool FileSystemMonitor::sameFileSystem(const struct statfs& other) const {
  return fsidWord(fs_, 0) == fsidWord(other, 0) && fsidWord(fs_, 1) == fsidWord(other, 1);
}

// Returns the monitor already in `list` for the file system of `path`, or a new one, or null when
// it cannot be monitored. `list` owns the result and must hold one kind only, since the search
// does not look at the kind. The caller can tell a new monitor from a found one by the growth of
// the list.
FileSystemMonitor* FileSystemMonitor::create(Kind kind, const string& path,
                                             std::vector<std::unique_ptr<FileSystemMonitor>>& list) {
  const char* what = kind == kSize ? "FileSystemSizeMonitor" : "FileSystemInodeMonitor";
  const char* fn = kind == kSize ? "static FileSystemMonitor* FileSystemSizeMonitor::create(string&, UiList<FileSystemMonitor>&)"
                                 : "static FileSystemMonitor* FileSystemInodeMonitor::create(string&, UiList<FileSystemMonitor>&)";
  struct statfs fs{};
  if (statfsFn(path.c_str(), &fs) != 0) {
    dprintfx(D_ALWAYS, "%s: statfs failed trying to locate a %s for %s.\nError was %s\n", fn, what, path.c_str(),
             strerror(errno));
    return nullptr;
  }
  if (kind == kInode) {
    if (fs.f_type == kReiserMagic) {
      dprintfx(D_ALWAYS,
               "Inode monitoring will not be performed on %1$s because it is a Reiser Filesystem which does not limit "
               "the number of inodes.\n",
               path.c_str());
      return nullptr;
    }
    // A file system that reports no inode count has no inode limit either;
    // read as "0 free" it would be terminated at the first check.
    if (fs.f_files == 0) {
      dprintfx(D_ALWAYS, "Inode monitoring will not be performed on %s because it reports no inode count.\n",
               path.c_str());
      return nullptr;
    }
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x.  Type is %x\n", fn, path.c_str(), fsidWord(fs, 0),
             fsidWord(fs, 1), static_cast<unsigned>(fs.f_type));
  } else {
    dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", fn, path.c_str(), fsidWord(fs, 0), fsidWord(fs, 1));
  }
  for (std::unique_ptr<FileSystemMonitor>& m : list) {
    // With /var/log and /var/spool on one file system, the second call adds its directory to the
    // first one's monitor, so the file system is checked once per round.
    if (m->sameFileSystem(fs)) {
      m->addDir(path);
      return m.get();
    }
  }
  dprintfx(D_FULLDEBUG, "%s: creating new %s\n", fn, what);
  list.push_back(std::unique_ptr<FileSystemMonitor>(new FileSystemMonitor(kind, path)));
  // The pointer stays valid when the vector grows or the entry is moved, as the monitor itself
  // stays where it is on the heap.
  return list.back().get();
}

// A path given twice, such as one directory for two settings, is listed once. The comparison is by
// text, so /a and /a/ count as two.
void FileSystemMonitor::addDir(const string& path) {
  for (const string& d : dirs_) {
    if (d == path) return;
  }
  dirs_.push_back(path);
}

// Takes ownership of `t`. The order of adding is the order of checking, and predecessor relies on
// it to find the matching threshold of an older monitor.
void FileSystemMonitor::addThreshhold(Threshhold* t) { thresholds_.push_back(std::unique_ptr<Threshhold>(t)); }

// The first directory stands for all, as they share one file system. Returns 1 on success and 0 on
// failure, with errno left for the caller's message.
int FileSystemMonitor::refresh() {
  if (dirs_.empty()) return 1;
  return statfsFn(dirs_[0].c_str(), &fs_) == 0 ? 1 : 0;
}

long long FileSystemMonitor::value() const {
  // Blocks times block size: 1000 free blocks of 4096 bytes give 4096000. Both are widened first,
  // so that the product is computed in 64 bits. f_bfree includes blocks reserved for the
  // superuser, so ordinary users may run out earlier.
  if (kind_ == kSize) return static_cast<long long>(fs_.f_bfree) * static_cast<long long>(fs_.f_bsize);
  return static_cast<long long>(fs_.f_ffree);
}

// When statfs fails, no threshold is checked in this round, so none acts on old figures.
void FileSystemMonitor::check() {
  if (!refresh()) {
    dprintfx(D_ALWAYS, "%s: statfs failed trying to check a FileSystemMonitor for %s.\nError was %s\n",
             "virtual void FileSystemMonitor::check()", dirs_.empty() ? "" : dirs_[0].c_str(), strerror(errno));
    return;
  }
  // Built once, at the first successful check. Directories must be added before that, or messages
  // will not name them.
  if (description_.length() == 0) {
    description_ = string::format("Filesystem ID = %x %x\nDirectory(ies) =", fsidWord(fs_, 0), fsidWord(fs_, 1));
    for (size_t i = 0; i < dirs_.size(); ++i) {
      if (i > 0) description_ += ", ";
      description_ += dirs_[i];
    }
  }
  long long v = value();
  dprintfx(D_FULLDEBUG, "%s: FileSystemMonitor for %s is %s%s\n", "virtual void FileSystemMonitor::check()",
           description_.c_str(), ScaledNumber(v, kind_ == kSize ? "B" : "").format(0).c_str(),
           kind_ == kSize ? " bytes" : "");
  for (std::unique_ptr<Threshhold>& t : thresholds_) t->check(v, description_);
}

// This and the setters below reach only thresholds already added, so they must follow
// addThreshhold. Calls for several directories add up: a file system holding both logs and spool
// has both flags set on each threshold.
void FileSystemMonitor::setLogs(int on) {
  for (auto& t : thresholds_) t->setLogs(on);
}
void FileSystemMonitor::setSavelogs(int on) {
  for (auto& t : thresholds_) t->setSavelogs(on);
}
void FileSystemMonitor::setSchedd(int on) {
  for (auto& t : thresholds_) t->setSchedd(on);
}
void FileSystemMonitor::setStartd(int on) {
  for (auto& t : thresholds_) t->setStartd(on);
}
void FileSystemMonitor::setHistory(int on) {
  for (auto& t : thresholds_) t->setHistory(on);
}
void FileSystemMonitor::setReservationHistory(int on) {
  for (auto& t : thresholds_) t->setReservationHistory(on);
}

FileSystemIntervalTimer::FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes)
    : monitors_(std::move(monitors)) {
  // The first check runs in the constructing thread before the timer is armed, so it cannot
  // overlap with a timed one.
  work();
  // The interval is in milliseconds: 5 minutes give 300000.
  update_interval(minutes * 60000);
}

// The timer is cancelled first and a running check is then waited for; otherwise work could use
// monitors_ while they are being destroyed.
FileSystemIntervalTimer::~FileSystemIntervalTimer() {
  update_interval(0);
  wait_till_inactive();
}

void FileSystemIntervalTimer::work() {
  // The thresholds' actions take the master's own locks as they need them.
  int had = Thread::loseControl();
  for (std::unique_ptr<FileSystemMonitor>& m : monitors_) m->check();
  // Control is taken back only if loseControl reported that this thread had it.
  if (had) Thread::gainControl();
}

// Keeps the final slash, so that "/history" gives "/" and not an empty string. "/var/acct/history"
// gives "/var/acct/" and "history" gives ".". Empty stays empty, which buildMonitors takes as
// nothing to monitor.
string directoryPart(const string& path) {
  if (path.length() == 0) return string("");
  const char* s = path.c_str();
  const char* slash = strrchr(s, '/');
  if (!slash) return string(".");
  return string(s, static_cast<int>(slash - s) + 1);
}

namespace {

// One row per monitored directory: its log messages and the setter that marks the thresholds as
// covering it.
struct DirKind {
  const char* label;
  // Logged when the directory is empty; null logs nothing.
  const char* skip;
  const char* sizeNew;
  const char* sizeFound;
  const char* inodeNew;
  const char* inodeFound;
  void (FileSystemMonitor::*set)(int);
};

// The rows must stay in the order of dirs[] in buildMonitors, which uses one index for both.
const DirKind kKinds[] = {
    {"log", nullptr, "Create filesystem object for log files\n",
     "Found existing filesystem object for log files\n", "Create inode object for log files\n",
     "Found existing inode object for log files\n", &FileSystemMonitor::setLogs},
    {"savelogs", "savelogs is empty -- will not monitor\n",
     "Create filesystem object for savelog files\n", "Found existing filesystem object for savelog files\n",
     "Create inode object for savelog files\n", "Found existing inode object for savelog files\n",
     &FileSystemMonitor::setSavelogs},
    {"spool", "Schedd not running here -- will not monitor spool\n",
     "Create filesystem object for spool\n", "Found existing filesystem object for spool\n", "Create inode object for spool\n",
     "Found existing inode object for spool\n", &FileSystemMonitor::setSchedd},
    {"execute", "Startd not running here -- will not monitor execute directory\n", "Create filesystem object for executable files\n",
     "Found existing filesystem object for executable files\n", "Create inode object for executable files\n",
     "Found existing inode object for executable files\n", &FileSystemMonitor::setStartd},
    {"history", "Accounting not enabled here -- will not monitor history file\n", "Create filesystem object for history directory\n",
     "Found existing filesystem object for history directory\n", "Create inode object for history directory\n",
     "Found existing inode object for history directory\n", &FileSystemMonitor::setHistory},
    {"reservation history", "Reservation accounting not enabled here -- will not monitor reservation history file\n",
     "Create filesystem object for reservation history directory\n",
     "Found existing filesystem object for reservation history directory\n",
     "Create inode object for reservation history directory\n",
     "Found existing inode object for reservation history directory\n", &FileSystemMonitor::setReservationHistory},
};

// A value that cannot be parsed affects its own threshold only: both of its bounds become -1 and
// the other keys are still read.
void bounds(const char* key, long long* low, long long* high) {
  if (!parseBounds(param(key), low, high)) {
    dprintfx(D_ALWAYS, "%s = \"%s\" is not \"low high\"; the bound never fires.\n", key, param(key).c_str());
    *low = -1;
    *high = -1;
  }
}

// The threshold of `old` that a new one of the same class and file system
// takes over, or null.
Threshhold* predecessor(FileSystemIntervalTimer* old, const FileSystemMonitor& now, size_t index) {
  if (!old) return nullptr;
  for (std::unique_ptr<FileSystemMonitor>& m : old->monitors()) {
    // The kind must match too, since a size and an inode monitor can watch the same file system.
    if (m->kind() != now.kind() || !m->sameFileSystem(now.fs())) continue;
    // The index identifies the class, because buildMonitors adds the three thresholds in one fixed
    // order.
    if (index < m->thresholds().size()) return m->thresholds()[index].get();
  }
  return nullptr;
}

// What the fired suspensions of `old` stopped on a file system that
// `now` no longer watches is resumed.
void resumeUnwatched(Master* master, FileSystemIntervalTimer* old, std::vector<std::unique_ptr<FileSystemMonitor>>& now) {
  // `old` must not be null. If the spool moves from file system A to B, what A's suspension
  // stopped would otherwise stay stopped, as no monitor checks A for recovery any more.
  for (auto& om : old->monitors()) {
    bool kept = false;
    for (auto& m : now) kept = kept || (m->kind() == om->kind() && m->sameFileSystem(om->fs()));
    if (kept) continue;
    for (auto& t : om->thresholds()) {
      auto* was = dynamic_cast<SuspendThreshhold*>(t.get());
      if (!was) continue;
      // No setter is called on this threshold, so it covers nothing and everything `was` stopped
      // counts as dropped.
      SuspendThreshhold none("", "", 0, 0, master);
      none.resumeDropped(*was);
    }
  }
}

}  // namespace

// `old` may be null; otherwise its timer must be halted, as its thresholds are read here and must
// not change meanwhile. It stays the caller's to delete.
std::vector<std::unique_ptr<FileSystemMonitor>> buildMonitors(Master* master, FileSystemIntervalTimer* old) {
  string dirs[6];
  dirs[0] = param("LOG");
  // Saving is collected whenever it is configured: a suspension that
  // stopped it must stay in force until its own recovery.
  dirs[1] = param("SAVELOGS");
  bool schedd = boolParam("schedd_host", 0) == 1;
  bool startd = boolParam("STARTD_RUNS_HERE", 1) == 1;
  int acct = VdNetProcess::theVdNetProcess ? VdNetProcess::theVdNetProcess->accountingFlags() : 0;
  if (schedd) dirs[2] = param("SPOOL");
  if (startd) dirs[3] = param("EXECUTE");
  // The directory is monitored instead of the file, so this also works before the history file
  // exists.
  if (schedd && (acct & kAcctJob)) dirs[4] = directoryPart(param("HISTORY"));
  if (schedd && (acct & kAcctReservation)) dirs[5] = directoryPart(param("RESERVATION_HISTORY"));
  long long b[12];
  const char* const kKeys[] = {"FS_NOTIFY", "FS_SUSPEND", "FS_TERMINATE", "INODE_NOTIFY", "INODE_SUSPEND", "INODE_TERMINATE"};
  // Key i fills b[2i] with the low and b[2i+1] with the high bound, so INODE_SUSPEND, i = 4, goes
  // to b[8] and b[9].
  for (int i = 0; i < 6; ++i) bounds(kKeys[i], &b[2 * i], &b[2 * i + 1]);
  std::vector<std::unique_ptr<FileSystemMonitor>> sizes, inodes;
  for (int k = 0; k < 6; ++k) {
    const DirKind& kind = kKinds[k];
    if (dirs[k].length() == 0) {
      if (kind.skip) dprintfx(D_FULLDEBUG, "%s", kind.skip);
      continue;
    }
    dprintfx(D_FULLDEBUG, "Initializing file system monitor for %s directory: %s\n", kind.label, dirs[k].c_str());
    // Sizes and inodes go to separate lists, because create would otherwise return a size monitor
    // for an inode request.
    for (int which = 0; which < 2; ++which) {
      auto& list = which == 0 ? sizes : inodes;
      size_t before = list.size();
      FileSystemMonitor* m =
          FileSystemMonitor::create(which == 0 ? FileSystemMonitor::kSize : FileSystemMonitor::kInode, dirs[k], list);
      if (!m) continue;
      // Only a new monitor gets thresholds. Adding them again for a second directory would make
      // each action happen twice.
      if (list.size() > before) {
        const char* name = which == 0 ? "File System Size" : "Available Inodes";
        const char* unit = which == 0 ? "B" : "";
        // Inode bounds start at b[6], so bb[2] below is b[8], the low bound of INODE_SUSPEND.
        long long* bb = b + (which == 0 ? 0 : 6);
        // Terminate, suspend, notify: changing this order changes the order of checking and must
        // not differ between two builds, or predecessor would pair different classes.
        m->addThreshhold(new TerminateThreshhold(name, unit, bb[4], bb[5], master));
        m->addThreshhold(new SuspendThreshhold(name, unit, bb[2], bb[3], master));
        m->addThreshhold(new NotifyThreshhold(name, unit, bb[0], bb[1], master));
        dprintfx(D_FULLDEBUG, "%s", which == 0 ? kind.sizeNew : kind.inodeNew);
      } else {
        dprintfx(D_FULLDEBUG, "%s", which == 0 ? kind.sizeFound : kind.inodeFound);
      }
      (m->*kind.set)(1);
    }
  }
  // Joined only now that create no longer searches the lists.
  for (auto& m : inodes) sizes.push_back(std::move(m));
  // A threshold of the same kind and file system takes over its
  // predecessor's state; what a fired suspension stopped and the new one
  // no longer covers is resumed now.
  for (auto& m : sizes) {
    // Runs after all directories are sorted in, because resumeDropped depends on the complete set
    // of flags of the new threshold.
    for (size_t i = 0; i < m->thresholds().size(); ++i) {
      Threshhold* prev = predecessor(old, *m, i);
      if (!prev) continue;
      m->thresholds()[i]->takeOver(*prev);
      auto* now = dynamic_cast<SuspendThreshhold*>(m->thresholds()[i].get());
      auto* was = dynamic_cast<SuspendThreshhold*>(prev);
      if (now && was) now->resumeDropped(*was);
    }
  }
  if (old) resumeUnwatched(master, old, sizes);
  return sizes;
}

// Also serves as a restart: a monitor already running is replaced and the state of its thresholds
// carried over.
void Master::start_fs_monitor() {
  static const char* const kFn = "void Master::start_fs_monitor()";
  // Returns before the old timer is touched, so a monitor already running goes on.
  if (!theConfig()) {
    dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not exist\n", kFn);
    return;
  }
  FileSystemIntervalTimer* old = fsTimer;
  fsTimer = nullptr;
  if (old) {
    // Halted before its state is read, so that no check fires a threshold while that state is
    // being taken over.
    old->update_interval(0);
    old->wait_till_inactive();
  }
  int minutes = intParam("FS_INTERVAL", 5);
  // An interval below 1 switches monitoring off. The empty list makes every old file system count
  // as unwatched, so its suspensions are resumed and do not last forever.
  if (minutes < 1) {
    dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will occur.\n", kFn, minutes);
    if (old) {
      std::vector<std::unique_ptr<FileSystemMonitor>> none;
      resumeUnwatched(this, old, none);
    }
    delete old;
    return;
  }
  dprintfx(D_FULLDEBUG,
           "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to %s bytes\n\tFilesystem "
           "Size Suspend range = %s bytes to %s bytes \n\tFilesystem Size Terminate range = %s bytes to %s bytes "
           "\n\tInode Size Notify range = %s bytes to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes "
           "\n\tInode Size Terminate range = %s bytes to %s bytes \n",
           kFn, minutes, minutes == 1 ? "" : "s", param("FS_NOTIFY").c_str(), "", param("FS_SUSPEND").c_str(), "",
           param("FS_TERMINATE").c_str(), "", param("INODE_NOTIFY").c_str(), "", param("INODE_SUSPEND").c_str(), "",
           param("INODE_TERMINATE").c_str(), "");
  std::vector<std::unique_ptr<FileSystemMonitor>> monitors = buildMonitors(this, old);
  // Only after buildMonitors, which still reads the old thresholds. Deleting null on a first start
  // does nothing.
  delete old;
  // The first check happens inside this constructor, so thresholds may already act before the
  // function returns.
  fsTimer = new FileSystemIntervalTimer(std::move(monitors), minutes);
}
