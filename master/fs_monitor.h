// The file-system monitor: for each distinct file system among the
// directories the daemons of this machine write to, one monitor of free
// bytes and one of free inodes, each with a terminate, a suspend and a
// notify threshold, checked every FS_INTERVAL minutes by one timer.
#ifndef MASTER_FS_MONITOR_H
#define MASTER_FS_MONITOR_H

#include <sys/statfs.h>

#include <memory>
#include <vector>

#include "master/thresholds.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/sync/interval_timer.h"

class Master;

class FileSystemMonitor {
 public:
  enum Kind { kSize, kInode };
  virtual ~FileSystemMonitor();

  // statfs as the monitors call it; tests put their own in.
  using StatfsFn = int (*)(const char* path, struct statfs* out);
  static StatfsFn statfsFn;

  // The monitor of `list` (of this monitor's class) that watches the file
  // system of `path`, after adding `path` to it; or a new monitor appended
  // to `list`; or null when the path cannot be monitored (statfs fails,
  // or an inode monitor of a file system without an inode limit).
  static FileSystemMonitor* create(Kind kind, const string& path, std::vector<std::unique_ptr<FileSystemMonitor>>& list);

  void addDir(const string& path);
  // Takes ownership.
  void addThreshhold(Threshhold* t);
  int refresh();
  // Measures and evaluates every threshold, terminate first.
  void check();
  long long value() const;

  void setLogs(int on);
  void setSavelogs(int on);
  void setSchedd(int on);
  void setStartd(int on);
  void setHistory(int on);
  void setReservationHistory(int on);

  Kind kind() const { return kind_; }
  const std::vector<string>& directories() const { return dirs_; }
  const string& description() const { return description_; }
  bool sameFileSystem(const struct statfs& other) const;
  const struct statfs& fs() const { return fs_; }
  std::vector<std::unique_ptr<Threshhold>>& thresholds() { return thresholds_; }

 private:
  FileSystemMonitor(Kind kind, const string& path);
  Kind kind_;
  std::vector<string> dirs_;
  std::vector<std::unique_ptr<Threshhold>> thresholds_;
  string description_;
  struct statfs fs_{};
};

// Checks every monitor once when built, then every interval; owns them.
class FileSystemIntervalTimer : public IntervalTimer {
 public:
  FileSystemIntervalTimer(std::vector<std::unique_ptr<FileSystemMonitor>> monitors, int minutes);
  ~FileSystemIntervalTimer() override;
  void IntervalAction() override { work(); }
  void work();
  std::vector<std::unique_ptr<FileSystemMonitor>>& monitors() { return monitors_; }

 private:
  std::vector<std::unique_ptr<FileSystemMonitor>> monitors_;
};

// The directory part of a file path: up to and including the last "/";
// "." without one; "" for "".
string directoryPart(const string& path);

// Builds the monitors for the settings in use; `old` (may be null) is the
// timer they replace, whose thresholds hand their state on. The monitors
// of the result are not checked yet. Exposed for tests.
std::vector<std::unique_ptr<FileSystemMonitor>> buildMonitors(Master* master, FileSystemIntervalTimer* old);

#endif
