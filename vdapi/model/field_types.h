// Builders of Field entries for the usual member kinds, so that a class's
// table names each attribute in one line:
//
//   const vd::Field kFields[] = {
//       vd::intField<&QueryParms::flags_>(70101, "VD_QueryFlags"),
//       vd::stringVectorField<&QueryParms::lists_0>(70104, "VD_QueryUsers"),
//   };
//
// The member pointer names the class, whose table must be built where its
// members are accessible (a static member function of the class). In place
// of a member pointer a maker takes vd::InGroup<&C::group_, &G::member>{}
// for a member of a lazily held group (lazy_group.h): the field's value is
// read from the group's defaults while the group is absent, and a received
// value makes the group.
#ifndef VDAPI_MODEL_FIELD_TYPES_H
#define VDAPI_MODEL_FIELD_TYPES_H

#include <type_traits>

#include "common/vector.h"
#include "vdapi/model/context.h"
#include "vdapi/model/field.h"
#include "vdapi/model/lazy_group.h"
#include "vdapi/model/plain_elements.h"

namespace vd {

template <class T>
struct MemberTraits;
template <class C, class V>
struct MemberTraits<V C::*> {
  using Class = C;
  using Value = V;
  static constexpr bool kInGroup = false;
};
template <auto L, auto M>
struct MemberTraits<InGroup<L, M>> {
  using Class = typename MemberTraits<decltype(L)>::Class;
  using Value = typename MemberTraits<decltype(M)>::Value;
  static constexpr bool kInGroup = true;
};
// A class-type path (InGroup) comes as a const object.
template <auto M>
using PathOf = MemberTraits<std::remove_cv_t<decltype(M)>>;
template <auto M>
using OwnerOf = typename PathOf<M>::Class;
template <auto M>
using ValueOf = typename PathOf<M>::Value;

template <class V>
struct VectorItem;
template <class T>
struct VectorItem<Vector<T>> {
  using type = T;
};

// The member for writing (a lazily held group is made).
template <auto M>
ValueOf<M>& member(Context& self) {
  if constexpr (PathOf<M>::kInGroup) {
    using P = std::remove_cv_t<decltype(M)>;
    return (static_cast<OwnerOf<M>&>(self).*(P::group)).write().*(P::field);
  } else {
    return static_cast<OwnerOf<M>&>(self).*M;
  }
}

// The member for reading: an absent group's defaults, which nobody writes
// (a field's get hands out a sub-context as itself, non-const).
template <auto M>
ValueOf<M>& readMember(Context& self) {
  if constexpr (PathOf<M>::kInGroup) {
    using P = std::remove_cv_t<decltype(M)>;
    return const_cast<ValueOf<M>&>((static_cast<OwnerOf<M>&>(self).*(P::group)).read().*(P::field));
  } else {
    return static_cast<OwnerOf<M>&>(self).*M;
  }
}

inline Field makeField(VD_Specification spec, const char* name, Element* (*get)(Context&),
                       int (*set)(Context&, Element*), Context* (*into)(Context&), unsigned dests, unsigned marks,
                       int minVersion) {
  Field f{spec, name, get, set, into};
  f.dests = dests;
  f.marks = marks;
  f.minVersion = minVersion;
  return f;
}

template <auto M>
Field intField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
               int minVersion = 0) {
  return makeField(
      spec, name, [](Context& c) { return Element::allocate_int(readMember<M>(c)); },
      [](Context& c, Element* v) {
        int x = 0;
        if (v == nullptr || !v->to_int(x)) return 0;
        member<M>(c) = x;
        return 1;
      },
      nullptr, dests, marks, minVersion);
}

template <auto M>
Field int64Field(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                 int minVersion = 0) {
  return makeField(
      spec, name, [](Context& c) { return Element::allocate_int64(readMember<M>(c)); },
      [](Context& c, Element* v) {
        long long x = 0;
        if (v == nullptr || !v->to_int64(x)) return 0;
        member<M>(c) = x;
        return 1;
      },
      nullptr, dests, marks, minVersion);
}

template <auto M>
Field doubleField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                  int minVersion = 0) {
  return makeField(
      spec, name, [](Context& c) { return Element::allocate_float(readMember<M>(c)); },
      [](Context& c, Element* v) {
        double x = 0;
        if (v == nullptr || !v->to_float(x)) return 0;
        member<M>(c) = x;
        return 1;
      },
      nullptr, dests, marks, minVersion);
}

template <auto M>
Field stringField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                  int minVersion = 0) {
  return makeField(
      spec, name, [](Context& c) { return Element::allocate_string(readMember<M>(c)); },
      [](Context& c, Element* v) {
        if (v == nullptr || v->type() != kTypeString) return 0;
        v->to_string(member<M>(c));
        return 1;
      },
      nullptr, dests, marks, minVersion);
}

// Vector<int> and Vector<unsigned int> travel as an int vector element (23),
// unsigned words bit for bit.
template <auto M>
Field intVectorField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                     int minVersion = 0) {
  return makeField(
      spec, name,
      [](Context& c) -> Element* {
        auto& from = readMember<M>(c);
        IntVectorElement* e = new IntVectorElement();
        for (int i = 0; i < from.size(); i++) e->append(static_cast<int>(from[i]));
        return e;
      },
      [](Context& c, Element* v) {
        IntVectorElement* iv = dynamic_cast<IntVectorElement*>(v);
        if (iv == nullptr) return 0;
        using Item = typename VectorItem<ValueOf<M>>::type;
        auto& to = member<M>(c);
        to.clear();
        int n = static_cast<int>(iv->values().size());
        if (n > 0 && to.resize(n) == n) {
          for (int i = 0; i < n; i++) to[i] = static_cast<Item>(iv->values()[static_cast<size_t>(i)]);
        } else {
          for (int x : iv->values()) to.insert(static_cast<Item>(x));
        }
        return 1;
      },
      nullptr, dests, marks, minVersion);
}

template <auto M>
Field stringVectorField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                        int minVersion = 0) {
  return makeField(
      spec, name,
      [](Context& c) -> Element* {
        auto& from = readMember<M>(c);
        StringVectorElement* e = new StringVectorElement();
        for (int i = 0; i < from.size(); i++) e->append(from[i]);
        return e;
      },
      [](Context& c, Element* v) {
        if (v == nullptr || v->type() != kTypeStringVector) return 0;
        return v->to_vector(member<M>(c));
      },
      nullptr, dests, marks, minVersion);
}

// The Field::scratch maker of a sub-context field of type T; null when T
// cannot be made empty here.
template <class T>
constexpr Context* (*scratchOf())() {
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
    return []() -> Context* { return new T(); };
  } else {
    return nullptr;
  }
}

// A context held by value: sent as itself, decoded in place.
template <auto M>
Field contextField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                   int minVersion = 0) {
  Field f = makeField(
      spec, name, [](Context& c) -> Element* { return &readMember<M>(c); }, [](Context&, Element*) { return 0; },
      [](Context& c) -> Context* { return &member<M>(c); }, dests, marks | kSubContext, minVersion);
  f.scratch = scratchOf<ValueOf<M>>();
  return f;
}

// A context held through an owning pointer (null: absent, not sent). A
// decode goes into the object held, or creates one and the field takes it.
template <auto M>
Field ownedContextField(VD_Specification spec, const char* name, unsigned dests = kEveryDest, unsigned marks = 0,
                        int minVersion = 0) {
  using T = std::remove_pointer_t<ValueOf<M>>;
  Field f = makeField(
      spec, name, [](Context& c) -> Element* { return member<M>(c); },
      [](Context& c, Element* v) {
        T* held = dynamic_cast<T*>(v);
        if (held == nullptr) return 0;
        if (member<M>(c) != held) delete member<M>(c);
        member<M>(c) = held;
        return 1;
      },
      [](Context& c) -> Context* { return member<M>(c); }, dests, marks | kSubContext, minVersion);
  f.scratch = scratchOf<T>();
  return f;
}

}  // namespace vd

#endif
