// vd::LazyGroup<G>: members that most objects never set (a step's
// checkpoint marks, Sky Loom allocation, usage totals, limits), kept
// behind a pointer that the first write fills. An object without the group
// reads the group's defaults, so it answers, encodes and stores exactly as
// one that holds the defaults. A queued job then carries only the groups
// it uses: at 100,000 queued jobs these groups were half of the queue
// daemon's memory.
//
// G is default-constructible and has `bool isDefault() const`. A decode
// writes every field it reads, defaults included; the owner's
// verify_content calls shrink() so that a group holding only defaults is
// given back. Not thread-safe: the owner's holder guards it, as it guards
// the owner's other members.
#ifndef VDAPI_MODEL_LAZY_GROUP_H
#define VDAPI_MODEL_LAZY_GROUP_H

#include <memory>

namespace vd {

template <class G>
class LazyGroup {
 public:
  LazyGroup() = default;
  LazyGroup(const LazyGroup&) = delete;
  LazyGroup& operator=(const LazyGroup&) = delete;

  // The group, or its defaults when none is held. Never written through.
  const G& read() const { return held_ ? *held_ : defaults(); }
  // The group, made on the first call.
  G& write() {
    if (!held_) held_ = std::make_unique<G>();
    return *held_;
  }
  bool held() const { return held_ != nullptr; }
  // Sets one member; a value equal to the default makes no group.
  template <class T>
  void set(T G::*member, const T& v) {
    if (!held_ && v == defaults().*member) return;
    write().*member = v;
  }
  // Gives the group back when it holds only its defaults.
  void shrink() {
    if (held_ && held_->isDefault()) held_.reset();
  }
  // One shared, never changed instance.
  static const G& defaults() {
    static const G kDefaults;
    return kDefaults;
  }

 private:
  std::unique_ptr<G> held_;
};

// A field path for the field tables (field_types.h): member M of the group
// held in member L (a LazyGroup) of the owner. A field's get reads through
// read(), its set and a decode in place through write().
template <auto L, auto M>
struct InGroup {
  static constexpr auto group = L;
  static constexpr auto field = M;
};

}  // namespace vd

#endif
