// RecentAnswers: the last few answers of a costly lookup, given again for
// a short while. Meant to be thread_local: it takes no lock, and a thread
// that forks hands its copy to the child untouched. Only answers worth
// keeping are put in (a failed lookup is asked afresh each time).
#ifndef VDAPI_BASE_RECENT_ANSWERS_H
#define VDAPI_BASE_RECENT_ANSWERS_H

#include <array>
#include <chrono>
#include <cstddef>

namespace vd {

template <class Key, class Value, size_t N = 4>
class RecentAnswers {
 public:
  explicit RecentAnswers(std::chrono::milliseconds keepFor) : keep_for_(keepFor) {}

  // The answer kept for `key` less than keepFor ago, copied to *out.
  bool find(const Key& key, Value* out) const {
    auto now = std::chrono::steady_clock::now();
    for (const Entry& e : entries_) {
      if (e.used && now - e.at < keep_for_ && e.key == key) {
        *out = e.value;
        return true;
      }
    }
    return false;
  }

  // Keeps `value` for `key` in place of the oldest answer.
  void keep(const Key& key, const Value& value) {
    Entry& e = entries_[next_++ % N];
    e.used = true;
    e.key = key;
    e.value = value;
    e.at = std::chrono::steady_clock::now();
  }

 private:
  struct Entry {
    bool used = false;
    Key key{};
    Value value{};
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::milliseconds keep_for_;
  std::array<Entry, N> entries_{};
  size_t next_ = 0;
};

}  // namespace vd

#endif
