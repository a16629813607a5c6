/*
 * Thins out repeated refusal messages with a map from source to the time of its logged line and a
 * count of what came after. refused() either raises that count or closes the old interval and
 * starts a new one; flush() closes the intervals that ran out. Both hold the one lock through the
 * logging as well.
 */
#include "vdapi/log/refusal_log.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/sync/clock.h"

namespace vd {

namespace {

// The interval, divided by TIMER_SCALE like every interval of the library.
std::chrono::milliseconds interval() { return std::chrono::milliseconds(scaleInterval(kRefusalLogSeconds * 1000)); }

}  // namespace

void RefusalLog::logCount(const std::string& from, const Source& s, Clock::time_point now) {
  if (s.more == 0) return;
  long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now - s.since).count();
  dprintfx(D_ALWAYS, "%s: ... and %d more refusal%s from %s in the last %lld s.\n", s.prefix.c_str(), s.more,
           s.more == 1 ? "" : "s", from.c_str(), seconds);
}

void RefusalLog::refused(const std::string& prefix, const std::string& from, const std::string& line) {
  Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> g(lock_);
  auto it = sources_.find(from);
  // The time was read before the lock, so another thread may have stored a later one; the negative
  // difference still counts as within the interval.
  if (it != sources_.end() && now - it->second.since < interval()) {
    it->second.more++;
    return;
  }
  // Must precede the overwrite below, which resets the count to 0.
  if (it != sources_.end()) logCount(from, it->second, now);
  sources_[from] = Source{prefix, now, 0};
  dprintfx(D_ALWAYS, "%s", line.c_str());
}

void RefusalLog::flush() {
  Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> g(lock_);
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (now - it->second.since < interval()) {
      ++it;
      continue;
    }
    logCount(it->first, it->second, now);
    it = sources_.erase(it);
  }
}

size_t RefusalLog::sources() {
  std::lock_guard<std::mutex> g(lock_);
  return sources_.size();
}

RefusalLog& refusalLog() {
  static RefusalLog* log = new RefusalLog();  // outlives every thread that logs
  return *log;
}

}  // namespace vd
