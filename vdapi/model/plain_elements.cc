/*
 * Converts values held as Elements to other types and routes them through an XDR stream. The
 * numeric and vector conversions answer 1 when the value was delivered and 0 when the target can't
 * take it. One routeContent serves both directions, chosen by the stream's x_op; vectors send a
 * count first, then the items.
 */
#include "vdapi/model/plain_elements.h"

#include <rpc/xdr.h>

#include <climits>

#include "common/simple_vector.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"

namespace {

// The count in front of a vector's items: encoding writes `n`; decoding
// reads it and refuses a negative count or one above MAX_WIRE_COUNT.
bool routeCount(VdStream& s, int& n) {
  if (!xdr_int(s.xdrs(), &n)) return false;
  // Encoding passes the same check, so a sender refuses a vector that a receiver with this limit
  // would refuse.
  return n >= 0 && n <= vd::MAX_WIRE_COUNT;
}

// Replaces the content of `to` by `from` with one allocation of exactly
// its size; when that memory is not there, element by element.
template <class T>
void fill(SimpleVector<T>& to, const std::vector<T>& from) {
  int n = static_cast<int>(from.size());
  if (to.assignExactly(from.data(), n) == n) return;
  // The fallback adds items one at a time, so it has to start from an empty vector.
  to.clear();
  for (const T& x : from) to.insert(x);
}

}  // namespace

string& IntegerElement::to_string(string& out) {
  out = string(value_);
  return out;
}
int IntegerElement::to_int(int& value) {
  value = value_;
  return 1;
}
int IntegerElement::to_int64(long long& value) {
  value = value_;
  return 1;
}
int IntegerElement::to_float(double& value) {
  value = value_;
  return 1;
}
// xdr_int reads or writes through the same pointer, depending on x_op. XDR_FREE is answered first,
// as a plain number holds no memory to give back.
int IntegerElement::routeContent(VdStream& s) { return s.xdrs()->x_op == XDR_FREE ? 1 : xdr_int(s.xdrs(), &value_); }

string& Int64Element::to_string(string& out) {
  out = string(value_);
  return out;
}
int Int64Element::to_int(int& value) {
  // A value outside int's range is refused, not cut, and `value` stays as it was: 2147483647
  // passes, 2147483648 gives 0.
  if (value_ < INT_MIN || value_ > INT_MAX) return 0;
  value = static_cast<int>(value_);
  return 1;
}
int Int64Element::to_int64(long long& value) {
  value = value_;
  return 1;
}
int Int64Element::to_float(double& value) {
  // Beyond 2^53 a double can't hold every integer: 9007199254740993 becomes 9007199254740992.
  value = static_cast<double>(value_);
  return 1;
}
int Int64Element::routeContent(VdStream& s) {
  return s.xdrs()->x_op == XDR_FREE ? 1 : vd_linux_xdr_int64_t(s.xdrs(), &value_);
}

string& FloatElement::to_string(string& out) {
  // %g keeps six significant digits, so 1234567 reads 1.23457e+06; to_float gives the full value.
  out = string::format("%g", value_);
  return out;
}
int FloatElement::to_float(double& value) {
  value = value_;
  return 1;
}
int FloatElement::routeContent(VdStream& s) { return s.xdrs()->x_op == XDR_FREE ? 1 : xdr_double(s.xdrs(), &value_); }

string& StringElement::to_string(string& out) {
  out = value_;
  return out;
}
int StringElement::routeContent(VdStream& s) { return s.route(value_); }

int IntVectorElement::to_vector(GenericVector& out) {
  // The cast finds out the item type of `out`: a vector of anything but int gives 0 and stays
  // untouched.
  SimpleVector<int>* v = dynamic_cast<SimpleVector<int>*>(&out);
  if (v == nullptr) return 0;
  fill(*v, values_);
  return 1;
}

int IntVectorElement::routeContent(VdStream& s) {
  XDR* xdrs = s.xdrs();
  if (xdrs->x_op == XDR_FREE) return 1;
  if (xdrs->x_op == XDR_ENCODE) {
    int n = static_cast<int>(values_.size());
    if (!routeCount(s, n)) return 0;
    for (int& x : values_) {
      if (!xdr_int(xdrs, &x)) return 0;
    }
    return 1;
  }
  int n = 0;
  if (!routeCount(s, n)) return 0;
  // Dropped only after the count was accepted, so a bad count leaves the old values. A failure
  // further on leaves the items read up to then.
  values_.clear();
  // The vector grows as items arrive and reserves nothing for `n`, so a large count with little
  // data behind it takes little memory.
  for (int i = 0; i < n; i++) {
    int x = 0;
    if (!xdr_int(xdrs, &x)) return 0;
    values_.push_back(x);
  }
  return 1;
}

int StringVectorElement::to_vector(GenericVector& out) {
  SimpleVector<string>* v = dynamic_cast<SimpleVector<string>*>(&out);
  if (v == nullptr) return 0;
  fill(*v, values_);
  return 1;
}

int StringVectorElement::routeContent(VdStream& s) {
  XDR* xdrs = s.xdrs();
  if (xdrs->x_op == XDR_FREE) return 1;
  if (xdrs->x_op == XDR_ENCODE) {
    int n = static_cast<int>(values_.size());
    if (!routeCount(s, n)) return 0;
    for (string& x : values_) {
      if (!s.route(x)) return 0;
    }
    return 1;
  }
  int n = 0;
  if (!routeCount(s, n)) return 0;
  values_.clear();
  for (int i = 0; i < n; i++) {
    string x;
    // Each string object is charged to the stream's decode account by its own size, so even a run
    // of empty strings counts.
    if (!s.route(x) || !s.chargeDecode(0, static_cast<long long>(sizeof(string)))) return 0;
    values_.push_back(x);
  }
  return 1;
}

ElementVectorElement::~ElementVectorElement() { clear(); }

// The vector owns its elements through plain pointers, so each is freed before the list is
// emptied. The destructor and decoding both rely on this.
void ElementVectorElement::clear() {
  for (Element* e : items_) vd::freeElement(e);
  items_.clear();
}

int ElementVectorElement::routeContent(VdStream& s) {
  XDR* xdrs = s.xdrs();
  if (xdrs->x_op == XDR_FREE) return 1;
  if (xdrs->x_op == XDR_ENCODE) {
    int n = count();
    if (!routeCount(s, n)) return 0;
    for (Element* e : items_) {
      if (!s.route(e)) return 0;
    }
    return 1;
  }
  int n = 0;
  if (!routeCount(s, n)) return 0;
  clear();
  for (int i = 0; i < n; i++) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e)) return 0;
    // From here on the vector owns the element, so when a later item fails, clear() still frees
    // those already decoded.
    items_.push_back(e);
  }
  return 1;
}
