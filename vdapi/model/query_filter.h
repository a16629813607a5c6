// Which steps of a job an answer to a job query carries (route word
// 0x2100001F), chosen by the query's flags as they stand while the job is
// encoded. The answering transaction asks this from its enableRoute.
#ifndef VDAPI_MODEL_QUERY_FILTER_H
#define VDAPI_MODEL_QUERY_FILTER_H

#include <functional>
#include <string_view>
#include <unordered_set>

#include "common/vector.h"
#include "vdapi/model/element.h"

namespace vd {

// The library's string has no hash of its own.
struct StringHash {
  size_t operator()(const string& s) const {
    return std::hash<std::string_view>()(std::string_view(s.c_str(), static_cast<size_t>(s.length())));
  }
};

// Step identifiers with a lookup in constant time: an answer that selects
// 10^5 steps asks the set once per step it encodes.
using StepIdSet = std::unordered_set<string, StringHash>;

// Non-zero when `child` goes into the answer. Everything goes when flag
// 0x1 or 0x2 is set, or 0x8 without 0x20 and 0x800. Otherwise, when 0x4,
// 0x20 or 0x800 is set, a step goes only when its id is one of `stepIds`;
// every element that is not a step goes.
int queryAnswerEnableRoute(int queryFlags, Vector<string>& stepIds, Element* child);
// The same rule over a set.
int queryAnswerEnableRoute(int queryFlags, const StepIdSet& stepIds, Element* child);

}  // namespace vd

#endif
