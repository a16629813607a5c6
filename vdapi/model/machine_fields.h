// Field builders the machine family needs beyond field_types.h.
#ifndef VDAPI_MODEL_MACHINE_FIELDS_H
#define VDAPI_MODEL_MACHINE_FIELDS_H

#include "vdapi/model/field_types.h"

namespace vd {

// A SimpleVector<long long> travels as an element vector of int64
// elements; a received item that is not a number fails the field.
template <auto M>
Field int64VectorField(VD_Specification spec, const char* name, unsigned dests = kEveryDest) {
  return makeField(
      spec, name,
      [](Context& c) -> Element* {
        auto& from = member<M>(c);
        auto* v = static_cast<ElementVectorElement*>(Element::allocate_array(kTypeElementVector));
        for (int i = 0; i < from.size(); ++i) v->append(Element::allocate_int64(from[i]));
        return v;
      },
      [](Context& c, Element* value) {
        auto* v = dynamic_cast<ElementVectorElement*>(value);
        if (v == nullptr) return 0;
        SimpleVector<long long> got(0, 5);
        for (int i = 0; i < v->count(); ++i) {
          long long x = 0;
          if (!v->item(i)->to_int64(x)) return 0;
          got.insert(x);
        }
        member<M>(c) = got;
        return 1;
      },
      nullptr, dests, 0, 0);
}

}  // namespace vd

#endif
