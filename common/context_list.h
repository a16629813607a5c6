// ContextList<Object>: a context whose value is a list of data-model objects
// of one kind (jobs, machines, clusters, ...). It travels as one attribute
// set, so that the receiver rebuilds the list (update mode 0), updates the
// objects it holds by key (1) or adds to them (any other value).
//
// Attribute form (route): [5004 shared lookup] [5003 ownership] [5002
// update mode], each number then an integer element; 5001; per object its
// key element and the object's element; the string element ".end of context
// list."; the end tag 4001. 5004 goes only to a peer above version 99 or of
// unknown version, judged by the running transaction's peer.
// Fast path (routeFastPath): the same three values as XDR ints (5004 under
// the same test), a count n, then per object its key element, its
// sub_type() as an XDR int and the object's own fast path.
//
// A received 5003 is recorded (peerOwnsElements) but does not change
// ownsElements: how this process frees its objects is not a peer's call.
//
// What Object must offer: enableRoute(), key() (a new element the list
// frees), matches(Element*), route, routeFastPath, sub_type(),
// contextReadLock()/contextUnLock(), incr_ref()/decr_ref(), a virtual
// destructor; Object derives from Context.
//
// No lock of its own: the holder guards the list. Each object is routed
// under its own read lock.
#ifndef COMMON_CONTEXT_LIST_H
#define COMMON_CONTEXT_LIST_H

#include <rpc/xdr.h>

#include <cstdio>
#include <string>

#include "common/ui_list.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/context.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/net/wire_limits.h"

namespace vd {

constexpr VD_Specification kListElements = 5001;
constexpr VD_Specification kListUpdateMode = 5002;
constexpr VD_Specification kListOwnsElements = 5003;
constexpr VD_Specification kListLocateShared = 5004;
constexpr const char* kEndOfContextList = ".end of context list.";

// How a list finds an object for a key it does not hold. The machine list
// specialises it (shared machines by key, or a new one made for the key);
// every other list creates the object from the wire.
template <class Object>
struct ContextListLookup {
  static Object* locate(Element* key) {
    (void)key;
    return nullptr;
  }
  static Object* allocate(Element* key) {
    (void)key;
    return nullptr;
  }
};

// A function signature as the traces print it: the compiler's pretty
// name without its note on the attribute-number typedef.
inline std::string listSignature(const char* pretty) {
  std::string text(pretty);
  static const char kNote[] = "; VD_Specification = int";
  size_t at = text.find(kNote);
  if (at != std::string::npos) text.erase(at, sizeof kNote - 1);
  return text;
}

// The peer test of the lists: no transaction, an unknown peer, or a peer
// above version 99.
inline bool listPeerTakesShared() {
  RouteScope* scope = RouteScope::current();
  if (scope == nullptr) return true;
  int version = scope->peerVersion();
  return version == kVersionUnknown || version > 99;
}

}  // namespace vd

template <class Object>
class ContextList : public Context {
 public:
  ContextList() {}
  ContextList(const ContextList&) = delete;
  ContextList& operator=(const ContextList&) = delete;
  ~ContextList() override { clearList(); }

  int sub_type() const override { return kTypeContextList; }

  UiList<Object>& list() { return list_; }
  int count() const { return list_.count(); }
  int ownsElements() const { return owns_elements_; }
  void setOwnsElements(int flag) { owns_elements_ = flag; }
  int locateShared() const { return locate_shared_; }
  void setLocateShared(int flag) { locate_shared_ = flag; }
  // The 5003 value the last decoded list carried (-1 before any). It is
  // only recorded: whether this process deletes its objects is its own
  // decision, never a peer's (a peer's 0 would leak them, a 1 delete
  // shared objects still in use elsewhere).
  int peerOwnsElements() const { return peer_owns_; }

  // A list read only to be freed finds no shared objects, whatever the
  // peer's 5004 says: its deletion would free them under their holders.
  void markScratch() override { scratch_ = true; }

  // Appends `object` as a decoded one is: actionOnInsert, then incr_ref.
  void append(Object* object) {
    list_.insert_last(object);
    actionOnInsert(object);
    object->incr_ref();
  }

  // Removes every object from the head: actionOnDelete, then deletes it
  // when the list owns its objects, else decr_ref.
  void clearList() {
    while (Object* o = list_.delete_first()) {
      actionOnDelete(o);
      if (owns_elements_) {
        delete o;
      } else {
        o->decr_ref();
      }
    }
  }

  // Decoding keeps the stream's list update mode as it was, so a list inside
  // another leaves the outer mode alone.
  int routeContent(VdStream& s) override {
    if (!s.decoding()) return Context::routeContent(s);
    int saved = s.listUpdateMode();
    int ok = Context::routeContent(s);
    s.setListUpdateMode(saved);
    return ok;
  }

  int routeFastPath(VdStream& s) override {
    if (s.encoding()) return encodeFastPath(s);
    if (s.decoding()) return decodeFastPath(s);
    return 0;
  }

  int encode(VdStream& s) override {
    int saved = s.sharedLookupOverride();
    s.setSharedLookupOverride(2);
    int ok = encodeAttributes(s, saved, vd::listSignature(__PRETTY_FUNCTION__).c_str());
    s.setSharedLookupOverride(saved);
    return ok;
  }

  int decode(VD_Specification spec, VdStream& s) override {
    if (spec == vd::kListUpdateMode) {
      Element* value = nullptr;
      if (!Element::route_decode(s, value)) return 0;
      int mode = 0;
      int ok = value->to_int(mode);
      vd::freeElement(value);
      if (!ok) return 0;
      s.setListUpdateMode(mode);
      if (mode == 0) clearList();
      return 1;
    }
    if (spec == vd::kListElements) return decodeElements(s);
    if (spec == vd::kListOwnsElements) {
      Element* value = nullptr;
      if (!Element::route_decode(s, value)) return 0;
      int ok = value->to_int(peer_owns_);
      vd::freeElement(value);
      return ok;
    }
    return Context::decode(spec, s);
  }

  using Context::fetch;
  Element* fetch(VD_Specification spec) override {
    if (spec == vd::kListOwnsElements) return Element::allocate_int(owns_elements_);
    if (spec == vd::kListLocateShared) return Element::allocate_int(locate_shared_);
    dprintfx(D_ALWAYS | D_NLS, 32, 7, "%s: 3867-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
             specification_name(spec), spec);
    return nullptr;
  }

  // Consumes `value` (freed in every case). 5003 and 5004 set their flag; the
  // elements (5001) never come this way: the call fails cleanly, since a
  // peer's record must not stop the daemon.
  int insert(VD_Specification spec, Element* value) override {
    int result = 1;
    if (spec == vd::kListOwnsElements || spec == vd::kListLocateShared) {
      int flag = 0;
      if (value != nullptr && value->to_int(flag)) {
        (spec == vd::kListOwnsElements ? owns_elements_ : locate_shared_) = flag;
      }
    } else if (spec == vd::kListElements) {
      dprintfx(D_ALWAYS, "%s: %s (%d) cannot be inserted into a list; the record is refused.\n", dprintf_command(),
               specification_name(spec), spec);
      result = 0;
    } else {
      fprintf(stderr, "%s(%d) not recognized by %s\n", specification_name(spec), spec,
              vd::listSignature(__PRETTY_FUNCTION__).c_str());
      dprintfx(D_ALWAYS | D_NLS, 32, 8, "%s: 3867-592 %s (%d) not recognized by insert()\n", dprintf_command(),
               specification_name(spec), spec);
    }
    vd::freeElement(value);
    return result;
  }

  // Hooks of derived lists.
  virtual void actionOnInsert(Object* object) { (void)object; }
  virtual void actionOnDelete(Object* object) { (void)object; }

  virtual int encodeFastPath(VdStream& s) {
    int saved = s.sharedLookupOverride();
    s.setSharedLookupOverride(2);
    int ok = encodeFast(s, saved);
    s.setSharedLookupOverride(saved);
    return ok;
  }

  virtual int decodeFastPath(VdStream& s) {
    XDR* xdrs = s.xdrs();
    bool ok = true;
    if (vd::listPeerTakesShared()) ok = xdr_int(xdrs, &locate_shared_);
    ok = ok && xdr_int(xdrs, &peer_owns_);
    int mode = 1;
    if (!ok || !xdr_int(xdrs, &mode)) {
      s.setListUpdateMode(1);
      return 0;
    }
    s.setListUpdateMode(mode);
    if (mode == 0) clearList();
    int n = 0;
    if (!xdr_int(xdrs, &n) || n < 0 || n > vd::MAX_WIRE_COUNT) return 0;
    for (int i = 0; i < n; i++) {
      if (!decodeFastEntry(s, mode)) return 0;
    }
    return 1;
  }

 private:
  // 2 sends the list's own flag; other values send 1 when non-zero.
  static int overridden(int override_value, int own) { return override_value == 2 ? own : override_value != 0; }

  static int writeInt(VdStream& s, VD_Specification spec, int value) {
    int number = spec;
    IntegerElement e(value);
    return xdr_int(s.xdrs(), &number) && e.route(s);
  }

  // With the override at 2 the list's own flag, fetched by route_variable,
  // which logs a failure with `where`.
  int writeFlag(VdStream& s, VD_Specification spec, int override_value, const char* where) {
    if (override_value == 2) return route_variable(s, spec, where);
    return writeInt(s, spec, override_value != 0);
  }

  int encodeAttributes(VdStream& s, int saved_shared, const char* where) {
    if (vd::listPeerTakesShared() && !writeFlag(s, vd::kListLocateShared, saved_shared, where)) return 0;
    if (!writeFlag(s, vd::kListOwnsElements, s.ownershipOverride(), where)) return 0;
    if (!writeInt(s, vd::kListUpdateMode, s.listUpdateMode())) return 0;
    int number = vd::kListElements;
    if (!xdr_int(s.xdrs(), &number)) return 0;
    UiLink<Object>* cursor = nullptr;
    while (Object* o = list_.next(cursor)) {
      if (!o->enableRoute()) continue;
      if (!routeKey(s, o)) return 0;
      o->contextReadLock();
      int ok = o->route(s);
      o->contextUnLock();
      if (!ok) return 0;
    }
    StringElement sentinel(vd::kEndOfContextList);
    return sentinel.route(s);
  }

  int encodeFast(VdStream& s, int saved_shared) {
    XDR* xdrs = s.xdrs();
    int value = overridden(saved_shared, locate_shared_);
    if (vd::listPeerTakesShared() && !xdr_int(xdrs, &value)) return 0;
    value = overridden(s.ownershipOverride(), owns_elements_);
    if (!xdr_int(xdrs, &value)) return 0;
    value = s.listUpdateMode();
    if (!xdr_int(xdrs, &value)) return 0;
    UiList<Object> routable;
    UiLink<Object>* cursor = nullptr;
    while (Object* o = list_.next(cursor)) {
      if (o->enableRoute()) routable.insert_last(o);
    }
    int n = routable.count();
    if (!xdr_int(xdrs, &n)) return 0;
    cursor = nullptr;
    while (Object* o = routable.next(cursor)) {
      if (!routeKey(s, o)) return 0;
      int type = o->sub_type();
      if (!xdr_int(xdrs, &type)) return 0;
      o->contextReadLock();
      int ok = o->routeFastPath(s);
      o->contextUnLock();
      if (!ok) return 0;
    }
    return 1;
  }

  static int routeKey(VdStream& s, Object* o) {
    Element* key = o->key();
    int ok = key != nullptr && s.route(key);
    vd::freeElement(key);
    return ok;
  }

  bool locatesShared() const { return locate_shared_ != 0 && !scratch_; }

  Object* findByKey(Element* key) {
    UiLink<Object>* cursor = nullptr;
    while (Object* o = list_.next(cursor)) {
      if (o->matches(key)) return o;
    }
    return nullptr;
  }

  // Keys and objects up to the sentinel string; any other element, a
  // string of any other text included, is a key.
  int decodeElements(VdStream& s) {
    for (int received = 0;; received++) {
      Element* key = nullptr;
      if (!Element::route_decode(s, key)) return 0;
      if (key->type() == kTypeString && static_cast<StringElement*>(key)->value() == vd::kEndOfContextList) {
        vd::freeElement(key);
        return 1;
      }
      int ok = received < vd::MAX_WIRE_COUNT && decodeObject(s, key);
      vd::freeElement(key);
      if (!ok) return 0;
    }
  }

  int decodeObject(VdStream& s, Element* key) {
    Object* o = s.listUpdateMode() == 1 ? findByKey(key) : nullptr;
    if (o == nullptr) {
      if (locatesShared()) {
        o = vd::ContextListLookup<Object>::locate(key);
      } else {
        o = vd::ContextListLookup<Object>::allocate(key);
        if (o != nullptr && !vd::chargeMadeObject(s, dynamic_cast<void*>(o))) {
          delete o;
          return 0;
        }
      }
      if (o != nullptr) append(o);
    }
    if (o != nullptr) {
      Element* into = o;
      return Element::route_decode(s, into);
    }
    Element* made = nullptr;
    if (!Element::route_decode(s, made)) return 0;
    o = dynamic_cast<Object*>(made);
    if (o == nullptr) {
      dprintfx(D_ALWAYS, "%s: a list of %s got an element of type %d.\n", dprintf_command(), type_name(),
               made->sub_type());
      vd::freeElement(made);
      return 0;
    }
    append(o);
    return 1;
  }

  int decodeFastEntry(VdStream& s, int mode) {
    Element* key = nullptr;
    if (!Element::route_decode(s, key)) return 0;
    int type = 0;
    int ok = xdr_int(s.xdrs(), &type);
    Object* o = ok && mode == 1 ? findByKey(key) : nullptr;
    bool held = o != nullptr;
    bool located = false;
    if (ok && o == nullptr && locatesShared()) {
      o = vd::ContextListLookup<Object>::locate(key);
      located = o != nullptr;
    }
    if (ok && o == nullptr) {
      Context* made = Context::allocate_context(type);
      o = dynamic_cast<Object*>(made);
      if (o == nullptr) {
        dprintfx(D_ALWAYS, "%s: a list of %s cannot hold type %d.\n", dprintf_command(), type_name(), type);
        delete made;
        ok = 0;
      } else if (!vd::chargeMadeObject(s, dynamic_cast<void*>(made))) {
        delete made;
        o = nullptr;
        ok = 0;
      }
    }
    if (ok) ok = s.enterElement();
    if (ok) {
      ok = o->routeFastPath(s);
      s.leaveElement();
    }
    if (o != nullptr && !held) {
      if (ok) {
        append(o);
      } else if (!located) {
        delete o;  // made here and never appended: nobody else has it
      }
    }
    vd::freeElement(key);
    return ok;
  }

  int owns_elements_ = 1;
  int locate_shared_ = 1;
  int peer_owns_ = -1;
  bool scratch_ = false;
  UiList<Object> list_;
};

#endif
