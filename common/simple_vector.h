// A growable array of values: numbers, strings, pointers or small records.
// It grows by a fixed number of slots beyond the index asked for, never by
// doubling, which keeps the many small lists of the data model tight. It never
// deletes what its pointer slots point to and takes no lock: the object that
// holds a vector guards it.
#ifndef COMMON_SIMPLE_VECTOR_H
#define COMMON_SIMPLE_VECTOR_H

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/generic_vector.h"
#include "vdapi/base/vd_string.h"

namespace vd {
// The compare function of string searches: 0 means equal (CmpNoCase fits).
typedef int (*StringCompare)(const string& value, const string& element);
}  // namespace vd

template <class T>
class SimpleVector : public GenericVector {
 public:
  // Allocates `capacity` slots only when it is above 0. An `increment` below
  // 1 makes a vector that never grows. New slots are value-initialised:
  // strings empty, numbers 0, pointers null.
  SimpleVector(int capacity = 0, int increment = 5) : increment_(increment) {
    if (capacity > 0) {
      data_ = new T[capacity]();
      capacity_ = capacity;
    }
  }
  SimpleVector(const SimpleVector& other) : increment_(other.increment_) { copyFrom(other); }
  ~SimpleVector() override { clear(); }

  // Copies capacity, count, increment and the elements in use. Pointers are
  // copied, not what they point to. Assigning a vector to itself changes
  // nothing.
  SimpleVector& operator=(const SimpleVector& other) {
    if (this != &other) {
      clear();
      increment_ = other.increment_;
      copyFrom(other);
    }
    return *this;
  }

  // Sets the count to `n`. Below the capacity the slots are kept as they are;
  // otherwise the array grows to n + increment slots, keeping the elements in
  // use. Returns n, or -1 (nothing changed) when n is negative, the vector
  // cannot grow, or the memory is not there.
  int resize(int n) {
    if (n < 0) return -1;
    if (n < capacity_) {
      count_ = n;
      return n;
    }
    if (increment_ < 1 || n > INT_MAX - increment_) return -1;
    T* grown = new (std::nothrow) T[n + increment_]();
    if (grown == nullptr) return -1;
    for (int i = 0; i < inUse(); i++) grown[i] = std::move(data_[i]);
    delete[] data_;
    data_ = grown;
    capacity_ = n + increment_;
    count_ = n;
    return n;
  }

  // Replaces the elements by the n values at `from`, in an array of exactly
  // n slots: a list filled once from a decoded record and then kept, as a
  // queued job's lists are, holds no spare slots (the increment still rules
  // any later growth). Returns n, or -1 (nothing changed) when n is negative
  // or the memory is not there.
  int assignExactly(const T* from, int n) {
    if (n < 0) return -1;
    T* block = nullptr;
    if (n > 0) {
      block = new (std::nothrow) T[n]();
      if (block == nullptr) return -1;
      for (int i = 0; i < n; i++) block[i] = from[i];
    }
    delete[] data_;
    data_ = block;
    capacity_ = n;
    count_ = n;
    return n;
  }

  // The slot at `i`, taking every slot up to it into use. Never fails:
  // a negative index gives slot 0 (count unchanged); an index past the
  // capacity grows the array, and when it cannot grow gives the last slot
  // (count unchanged). A vector with no slot at all gives a zeroed scratch
  // slot, shared by all vectors of this element type, and warns once; what
  // is stored there is lost.
  T& operator[](int i) {
    if (i < 0) return capacity_ > 0 ? data_[0] : scratch();
    if (i >= capacity_ && resize(i) < 0) {
      return capacity_ > 0 ? data_[capacity_ - 1] : scratch();
    }
    if (i >= count_) count_ = i + 1;
    return data_[i];
  }

  // Stores `value` at index count (through operator[]) and returns that
  // index. A full vector that cannot grow overwrites its last element and
  // keeps its count.
  int insert(T value) {
    int at = count_;
    (*this)[at] = std::move(value);
    return at;
  }

  // Destroys the elements (strings), frees the array and sets capacity and
  // count to 0; the increment stays. Pointed-to objects are not deleted.
  void clear() {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    count_ = 0;
  }

  // Moves this array into `target` (a vector of the same element type): the
  // target's own array is freed first, then it takes capacity, count,
  // increment and the array; this vector is left empty with its increment.
  // Nothing is copied. Returns 1, or 0 (nothing changed) for a null target or
  // one of another element type; assigning into itself changes nothing.
  int assign(GenericVector* target) override {
    SimpleVector* to = dynamic_cast<SimpleVector*>(target);
    if (to == nullptr) return 0;
    if (to == this) return 1;
    if (to->data_ != nullptr) to->clear();
    to->capacity_ = capacity_;
    to->count_ = count_;
    to->increment_ = increment_;
    to->data_ = data_;
    data_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    return 1;
  }

  int size() const override { return count_; }
  int capacity() const { return capacity_; }
  int increment() const { return increment_; }

  // String vectors: 1 when an element equals `value`, else 0. With a null
  // `cmp` the texts must be byte for byte the same; otherwise an element is
  // equal when cmp(value, element) is 0.
  int find(const string& value, vd::StringCompare cmp) const
    requires std::is_same_v<T, string>
  {
    return locate(value, 0, cmp) >= 0 ? 1 : 0;
  }

  // String vectors: the first index from `start` on (a negative start counts
  // as 0) whose element equals `value` as for find, or -1.
  int locate(const string& value, int start, vd::StringCompare cmp) const
    requires std::is_same_v<T, string>
  {
    for (int i = start < 0 ? 0 : start; i < inUse(); i++) {
      int diff = cmp ? cmp(value, data_[i]) : strcmp(value.c_str(), data_[i].c_str());
      if (diff == 0) return i;
    }
    return -1;
  }

  // Sorts the elements in use by `cmp` (below, at or above 0 as the first
  // sorts before, with or after the second); equal elements keep their order.
  // With a non-zero `flag`, each element equal to its predecessor is then
  // dropped and the count shrinks accordingly.
  void qsort(int flag, int (*cmp)(const T*, const T*)) {
    int n = inUse();
    if (n < 1) return;
    // Elements move by their own assignment, never byte-wise: a string's
    // text may sit inside the object itself.
    std::stable_sort(data_, data_ + n, [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
    if (flag == 0) return;
    int kept = 1;
    for (int i = 1; i < n; i++) {
      if (cmp(&data_[kept - 1], &data_[i]) != 0) {
        if (kept != i) data_[kept] = std::move(data_[i]);
        kept++;
      }
    }
    count_ = kept;
  }

 protected:
  // Elements that really sit in the array. The count can exceed it only
  // after a failed decode left a negative count behind.
  int inUse() const { return std::min(count_, capacity_); }

  static T& scratch() {
    static T slot;
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      vd::containerWarning("SimpleVector: a slot was asked of a vector that has none and cannot grow; "
                           "the value goes to a scratch slot and is lost.\n");
    }
    slot = T();
    return slot;
  }

  int capacity_ = 0;
  int count_ = 0;
  int increment_;
  T* data_ = nullptr;

 private:
  void copyFrom(const SimpleVector& other) {
    if (other.capacity_ > 0) {
      data_ = new T[other.capacity_]();
      for (int i = 0; i < other.inUse(); i++) data_[i] = other.data_[i];
    }
    capacity_ = other.capacity_;
    count_ = other.count_;
  }
};

#endif
