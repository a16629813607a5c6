// Lines about refused connections, at most one per source and interval.
// Every refused hello used to write a line, and a log keeps 64 KB and one
// ".old": about a thousand connections of a stranger rotated the record of
// his attack away. Now the first refusal from a source (an address, or
// "uid N" on a Unix socket) is logged as it stands; the next ones within
// kRefusalLogSeconds (divided by TIMER_SCALE) are only counted, and when that interval is over the
// count is logged: "<prefix>: ... and N more refusals from A in the last
// M s." One per process (refusalLog()); thread-safe.
#ifndef VDAPI_LOG_REFUSAL_LOG_H
#define VDAPI_LOG_REFUSAL_LOG_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vd {

constexpr int kRefusalLogSeconds = 60;

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;

  // A refusal of a connection from `from`: `line` (a whole line with its
  // newline) is logged at D_ALWAYS when no refusal from `from` was logged
  // in the last interval; otherwise it is counted. `prefix` (the daemon's
  // name) begins the count's line.
  void refused(const std::string& prefix, const std::string& from, const std::string& line);
  // Logs the counts of the intervals that are over and forgets their
  // sources. Called now and then (the connection watcher does, every
  // second); refused() does it for its own source.
  void flush();
  // Sources with a logged line in their current interval (tests).
  size_t sources();

 private:
  struct Source {
    std::string prefix;
    Clock::time_point since;  // the logged line's time
    int more = 0;             // refusals counted since
  };
  // Logs the count of `s` when there is one. REQUIRES: lock_ held.
  static void logCount(const std::string& from, const Source& s, Clock::time_point now);

  std::mutex lock_;
  std::map<std::string, Source> sources_;  // under lock_
};

// The process's refusal log.
RefusalLog& refusalLog();

}  // namespace vd

#endif
