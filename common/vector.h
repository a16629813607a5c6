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

// Security: the count and increment of a decoded vector come from the peer
// and size an allocation, so neither may exceed kMaxWireCount slots
// (wire_limits.h).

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

  // Routes the count and the increment. A negative count fails (a decoded
  // one stays in the count). Decoding sets the capacity to the count and,
  // when the count is above 0, replaces the array by a fresh one of that
  // many value-initialised slots; a decoded count of 0 keeps the old array.
  // A decoded count or increment above kMaxWireCount fails and leaves the
  // vector empty. Returns 1 on success, 0 on failure.
  int route_size(VdStream& s) {
    XDR* xdrs = s.xdrs();
    if (!s.decoding()) {
      if (!xdr_int(xdrs, &this->count_) || this->count_ < 0) return 0;
      return xdr_int(xdrs, &this->increment_);
    }
    int count = 0;
    if (!xdr_int(xdrs, &count)) return 0;
    if (count > vd::kMaxWireCount) {
      this->count_ = 0;
      return 0;
    }
    this->count_ = count;
    if (count < 0) return 0;
    this->capacity_ = count;
    if (count > 0) {
      delete[] this->data_;
      this->data_ = new (std::nothrow) T[count]();
      if (this->data_ == nullptr) {
        this->capacity_ = 0;
        this->count_ = 0;
        return 0;
      }
    }
    int increment = 0;
    if (!xdr_int(xdrs, &increment)) return 0;
    if (increment > vd::kMaxWireCount) {
      this->clear();
      return 0;
    }
    this->increment_ = increment;
    return 1;
  }

  // Routes the header and then each element in slot order, stopping at the
  // first failure. Returns 1 on success, 0 on failure; after a failed decode
  // the slots not reached keep their initial value.
  int route(VdStream& s) override {
    if (!route_size(s)) return 0;
    for (int i = 0; i < this->count_; i++) {
      if (!vd::routeSlot(s, this->data_[i])) return 0;
    }
    return 1;
  }
};

#endif
