// A fixed-size set of bits, such as one bit per machine of a list (bit i for
// the machine at position i). No lock: the holder guards it.
#ifndef COMMON_BIT_VECTOR_H
#define COMMON_BIT_VECTOR_H

#include <cstdint>
#include <vector>

class BitVector {
 public:
  // `bits` bits, all clear; a negative size is taken as 0.
  explicit BitVector(int bits) : size_(bits > 0 ? bits : 0), words_((size_ + 31) / 32, 0u) {}

  int size() const { return size_; }

  // Sets (clears) bit `i`. 0 on success, -1 when `i` is outside the vector.
  int set(int i) {
    if (!inside(i)) return -1;
    words_[i / 32] |= bit(i);
    return 0;
  }
  int clear(int i) {
    if (!inside(i)) return -1;
    words_[i / 32] &= ~bit(i);
    return 0;
  }

  // 1 when bit `i` is set; 0 when it is clear or outside the vector.
  int test(int i) const { return inside(i) && (words_[i / 32] & bit(i)) ? 1 : 0; }

 private:
  bool inside(int i) const { return i >= 0 && i < size_; }
  static uint32_t bit(int i) { return uint32_t{1} << (i % 32); }

  int size_;
  std::vector<uint32_t> words_;
};

#endif
