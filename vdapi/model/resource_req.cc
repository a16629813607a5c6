/*
 * Keeps a list of amounts and the index of the one in use, and moves both through the field table.
 * The rule behind it is that mpl_id_ stays below the size of amounts_, which amount and setAmount
 * rely on without a check. set_mpl_id keeps the rule by growing the list, and the field setter of
 * the amounts keeps it by refusing an empty list and resetting an index that no longer fits.
 */
#include "vdapi/model/resource_req.h"

#include <strings.h>

#include "vdapi/model/field_types.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/attrs_task.h"

VdResourceReq::VdResourceReq(const string& name, unsigned long long amount) : name_(name) { amounts_[0] = amount; }

bool VdResourceReq::isNamed(const char* name) const {
  return name != nullptr && strcasecmp(name_.c_str(), name) == 0;
}

// The index is bounded, so that an index a peer sends cannot make the
// amounts huge.
void VdResourceReq::set_mpl_id(int index) {
  if (index < 0) index = 0;
  if (index > kMaxMplId) index = kMaxMplId;
  mpl_id_ = index;
  // The list only grows, so amounts set under other indices survive. Choosing index 3 on a fresh
  // object adds entries 1 to 3, all 0.
  if (amounts_.size() <= static_cast<size_t>(index)) amounts_.resize(static_cast<size_t>(index) + 1, 0);
}

unsigned long long VdResourceReq::amount() const { return amounts_[static_cast<size_t>(mpl_id_)]; }

void VdResourceReq::setAmount(unsigned long long amount) { amounts_[static_cast<size_t>(mpl_id_)] = amount; }

// The amounts travel as an element vector of 64-bit integers, unsigned
// values bit for bit.
const vd::FieldTable& VdResourceReq::fieldTable() {
  static const vd::Field kFields[] = {
      vd::intField<&VdResourceReq::number_>(vd::kSpecResNumber, "VD_ResourceNumber", vd::kEveryDest,
                                            vd::kKey),
      vd::stringField<&VdResourceReq::name_>(vd::kSpecResName, "VD_ResourceName"),
      vd::makeField(
          vd::kSpecResAmounts, "VD_ResourceAmounts",
          [](Context& c) -> Element* {
            ElementVectorElement* e = new ElementVectorElement();
            for (unsigned long long a : static_cast<VdResourceReq&>(c).amounts_) {
              // The largest unsigned value goes out as -1, and the cast in the setter below turns
              // it back.
              e->append(Element::allocate_int64(static_cast<long long>(a)));
            }
            return e;
          },
          [](Context& c, Element* v) {
            ElementVectorElement* ev = dynamic_cast<ElementVectorElement*>(v);
            if (ev == nullptr || ev->count() == 0) return 0;
            // Collected apart, so that an item that does not convert leaves the old amounts in
            // place.
            std::vector<unsigned long long> got;
            for (int i = 0; i < ev->count(); i++) {
              long long x = 0;
              if (!ev->item(i)->to_int64(x)) return 0;
              got.push_back(static_cast<unsigned long long>(x));
            }
            VdResourceReq& r = static_cast<VdResourceReq&>(c);
            r.amounts_ = got;
            // With index 3 chosen and two amounts received, entry 3 is gone, so the index falls
            // back to 0.
            if (static_cast<size_t>(r.mpl_id_) >= got.size()) r.mpl_id_ = 0;
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
      // Through set_mpl_id, so that a received index always has its amount.
      vd::makeField(
          vd::kSpecResMplId, "VD_ResourceMplId",
          [](Context& c) { return Element::allocate_int(static_cast<VdResourceReq&>(c).mpl_id_); },
          [](Context& c, Element* v) {
            int x = 0;
            if (v == nullptr || !v->to_int(x)) return 0;
            static_cast<VdResourceReq&>(c).set_mpl_id(x);
            return 1;
          },
          nullptr, vd::kEveryDest, 0, 0),
  };
  static const vd::FieldTable kTable{"VdResourceReq", kFields, vd::countOf(kFields), nullptr};
  return kTable;
}
