#include "vdapi/net/system_lookup.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace vd {

namespace {

using Clock = std::chrono::steady_clock;

struct Entry {
  bool running = false;  // a lookup thread works on it
  bool answered = false;  // `answer` holds until `expires`
  SystemAnswer answer;
  Clock::time_point expires;
};

struct Cache {
  std::mutex lock;
  std::condition_variable done;
  std::map<std::string, Entry> entries;  // under lock
  int threads = 0;                       // under lock
  unsigned long generation = 0;          // under lock; a clear starts a new one
};

// Never destroyed: detached lookup threads may outlive every other static.
Cache& cache() {
  static Cache* c = new Cache();
  return *c;
}

void store(Entry& e, const SystemAnswer& answer) {
  e.answered = true;
  e.answer = answer;
  e.expires = Clock::now() + std::chrono::seconds(answer.found ? kSystemLookupFoundSeconds : kSystemLookupMissedSeconds);
}

}  // namespace

SystemAnswer boundedSystemLookup(const std::string& key, const std::function<SystemAnswer()>& lookup) {
  Cache& c = cache();
  std::unique_lock<std::mutex> lk(c.lock);
  auto it = c.entries.find(key);
  if (it != c.entries.end() && it->second.answered && Clock::now() < it->second.expires) return it->second.answer;
  if (it == c.entries.end() || !it->second.running) {
    if (c.threads >= kSystemLookupThreads) return SystemAnswer();
    Entry& e = c.entries[key];
    e.running = true;
    e.answered = false;
    c.threads++;
    unsigned long generation = c.generation;
    try {
      std::thread([key, lookup, generation] {
        SystemAnswer answer = lookup();
        Cache& cc = cache();
        std::lock_guard<std::mutex> g(cc.lock);
        cc.threads--;
        auto mine = cc.entries.find(key);
        if (cc.generation == generation && mine != cc.entries.end()) {
          mine->second.running = false;
          store(mine->second, answer);
        }
        cc.done.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      c.threads--;
      c.entries.erase(key);
      return SystemAnswer();
    }
  }
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kSystemLookupWaitMs);
  c.done.wait_until(lk, deadline, [&] {
    auto now = c.entries.find(key);
    return now == c.entries.end() || !now->second.running;
  });
  it = c.entries.find(key);
  if (it == c.entries.end()) return SystemAnswer();
  if (it->second.running) {
    // Too slow: "not found" for now, and for the next askers too, so that
    // they do not each wait; the late answer replaces it when it comes.
    store(it->second, SystemAnswer());
  }
  return it->second.answer;
}

bool cachedSystemLookup(const std::string& key, SystemAnswer* answer) {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  auto it = c.entries.find(key);
  if (it == c.entries.end() || !it->second.answered || Clock::now() >= it->second.expires) return false;
  *answer = it->second.answer;
  return true;
}

void clearSystemLookups() {
  Cache& c = cache();
  std::lock_guard<std::mutex> g(c.lock);
  c.entries.clear();
  c.generation++;
}

}  // namespace vd
