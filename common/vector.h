// A SimpleVector that travels over a stream. Wire form: XDR int count, XDR
// int increment, then `count` elements in slot order (ints as XDR ints,
// texts as XDR strings, elements in the element wire form).
#ifndef COMMON_VECTOR_H
#define COMMON_VECTOR_H

#include <rpc/xdr.h>

#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"
#include "vdapi/model/element_fwd.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"

namespace vd {

// Security: the count and increment of a decoded vector come from the peer,
// so neither may exceed kMaxWireCount slots (wire_limits.h), and the count
// is only an upper bound: slots are made as the items arrive.

// One slot over the stream; 1 on success, 0 on failure.
inline int routeSlot(VdStream& s, int& v) { return xdr_int(s.xdrs(), &v); }
inline int routeSlot(VdStream& s, unsigned int& v) { return xdr_u_int(s.xdrs(), &v); }
inline int routeSlot(VdStream& s, unsigned long long& v) {
  u_quad_t wire = v;
  if (!xdr_u_longlong_t(s.xdrs(), &wire)) return 0;
  v = wire;
  return 1;
}
inline int routeSlot(VdStream& s, string& v) { return s.route(v); }
inline int routeSlot(VdStream& s, char*& v) { return s.route(v); }
// Element pointers (and pointers to classes derived from Element) go as the
// element they point to. The slot's pointer is never replaced: decoding an
// element into an object is the element's own business.
template <class U>
int routeSlot(VdStream& s, U*& v) {
  Element* element = v;
  return s.route(element);
}

}  // namespace vd

template <class T>
class Vector : public SimpleVector<T> {
 public:
  Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}

  // Routes the count and the increment. Encoding a negative count fails.
  // Decoding empties the vector, takes the increment and gives the
  // announced count in *announced (may be null): no slot is made for it
  // here, the slots come as the items arrive (route). A negative count, or
  // a count or increment above kMaxWireCount, fails and leaves the vector
  // empty. Returns 1 on success, 0 on failure.
  int route_size(VdStream& s, int* announced = nullptr) {
    XDR* xdrs = s.xdrs();
    if (!s.decoding()) {
      if (!xdr_int(xdrs, &this->count_) || this->count_ < 0) return 0;
      return xdr_int(xdrs, &this->increment_);
    }
    int count = 0;
    int increment = 0;
    this->clear();
    if (!xdr_int(xdrs, &count) || count < 0 || count > vd::kMaxWireCount) return 0;
    if (!xdr_int(xdrs, &increment) || increment > vd::kMaxWireCount) return 0;
    this->increment_ = increment;
    if (announced) *announced = count;
    return 1;
  }

  // Routes the header and then each element in slot order, stopping at the
  // first failure. Decoding makes the slots as the items arrive, each
  // growth charged to the stream's decoding budget, so an announced count
  // allocates nothing ahead of the bytes that back it; after a failure the
  // vector holds the items read so far. Returns 1 on success, 0 on failure.
  int route(VdStream& s) override {
    if (!s.decoding()) {
      if (!route_size(s)) return 0;
      for (int i = 0; i < this->count_; i++) {
        if (!vd::routeSlot(s, this->data_[i])) return 0;
      }
      return 1;
    }
    int count = 0;
    if (!route_size(s, &count)) return 0;
    for (int i = 0; i < count; i++) {
      if (i == this->capacity_ && !growForDecode(s, count)) return 0;
      this->count_ = i + 1;
      if (!vd::routeSlot(s, this->data_[i])) {
        this->count_ = i;
        return 0;
      }
    }
    return 1;
  }

 private:
  // Doubles the slots (16 at first), never past `limit`, after charging
  // them to the stream. 1 / 0.
  int growForDecode(VdStream& s, int limit) {
    int want = this->capacity_ < 8 ? 16 : this->capacity_ * 2;
    if (want > limit) want = limit;
    if (!s.chargeDecode(0, static_cast<long long>(want - this->capacity_) * static_cast<long long>(sizeof(T)))) {
      return 0;
    }
    T* grown = new (std::nothrow) T[want]();
    if (grown == nullptr) return 0;
    for (int i = 0; i < this->count_; i++) grown[i] = std::move(this->data_[i]);
    delete[] this->data_;
    this->data_ = grown;
    this->capacity_ = want;
    return 1;
  }
};

#endif
