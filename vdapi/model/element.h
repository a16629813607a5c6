// Element: a typed value of the data model (a number, a text, a list, or a
// Context holding attributes) that routes itself over a stream. On the wire
// every element is an XDR int type code (its sub_type()) followed by its
// content; a decoder reads the code and creates the object by it
// (route_decode), so an element describes itself (docs/wire.md).
//
// Ownership: the caller of a decode owns what it gets and frees it with
// vd::freeElement; the allocate_* calls hand out new elements the same way.
#ifndef VDAPI_MODEL_ELEMENT_H
#define VDAPI_MODEL_ELEMENT_H

#include "vdapi/base/vd_string.h"
#include "vdapi/model/element_fwd.h"
#include "vdapi/model/types.h"

class VdStream;
class GenericVector;
class Context;
struct ELEM;
template <class T>
class Vector;
// Operators of the expression code, which defines them.
enum Operator : int;

class Element {
 public:
  Element() {}
  Element(const Element&) = delete;
  Element& operator=(const Element&) = delete;
  virtual ~Element();

  virtual int type() const = 0;
  virtual int sub_type() const { return type(); }
  // type_to_string of sub_type(). Static text.
  virtual const char* type_name() const;

  // Conversions: 1 with the value stored in the argument, 0 (argument
  // unchanged) when this element has no such value. to_string has no
  // failure: elements without a text give "".
  virtual string& to_string(string& out);
  virtual int to_int(int& value);
  virtual int to_int64(long long& value);
  virtual int to_float(double& value);
  virtual int to_vector(GenericVector& out);
  virtual int to_ELEM(ELEM*& out);

  // Frees the element (plain elements are deleted; a Context overrides it
  // to do nothing, as contexts live by their reference count).
  virtual void deallocate();

  // The element's whole wire form in the stream's direction: encoding
  // writes sub_type() and the content; decoding reads a type code, which
  // must be this element's sub_type(), and then the content into this
  // object. 1 on success, 0 on failure.
  virtual int route(VdStream& s);

  // What follows the type code on the wire, in the stream's direction.
  // 1 on success, 0 on failure; a failed decode may leave the object
  // partly filled.
  virtual int routeContent(VdStream& s) = 0;

  // Expression operations: no result (null) unless a subclass has one.
  virtual Element* arithmetic(Element* other, Operator op);
  virtual Element* logical(Element* other, Operator op);
  virtual Element* unary_plus();
  virtual Element* unary_minus();
  virtual Element* unary_not();
  virtual Element* eval(Vector<Context*>& contexts);

  // The element itself: no copy is made.
  virtual Element* copy() { return this; }
  virtual void clear() = 0;

  // New plain elements, owned by the caller (vd::freeElement).
  static Element* allocate_int(int value);
  static Element* allocate_int64(long long value);
  static Element* allocate_float(double value);
  static Element* allocate_string(const string& value);
  // An empty vector element of `type` (kTypeIntVector, kTypeStringVector or
  // kTypeElementVector); null for any other type.
  static Element* allocate_array(int type);

  // Decodes the next element of `s`. With `element` set, the element read
  // must be of its sub_type() and fills that object in place; with it null,
  // the object is created by its type code (plain elements here, contexts
  // through Context::allocate_context) and stored in `element`, the
  // caller's to free. An unknown type code, a wrong type, a bound of
  // wire_limits.h, the stream's decoding budget (each object created is
  // charged to it) or a short read fails cleanly: 0, `element` unchanged,
  // nothing created left behind. 1 on success.
  static int route_decode(VdStream& s, Element*& element);
  // route_decode after its type code `code` was read.
  static int route_decode_as(VdStream& s, int code, Element*& element);
};

namespace vd {

// Frees an element the caller owns: a plain element through deallocate(), a
// context by deleting it unless references are held on it (then the last
// rel_ref frees it). Null does nothing.
void freeElement(Element* element);

// A new element for the wire type `type`, empty; null when no class has
// that code.
Element* createElement(int type);

// Charges `made`, an object just made to hold what `s` is decoding, to the
// stream's decoding budget: one object of its allocation's size. False
// when the budget is spent: the caller frees `made` and fails the decode.
bool chargeMadeObject(VdStream& s, const void* made);

}  // namespace vd

#endif
