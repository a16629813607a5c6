// Which names may stand for a consumable resource ("ConsumableCpus",
// "ConsumableMemory", an administrator's "licenses").
#ifndef VDAPI_PARSE_RESOURCE_NAME_H
#define VDAPI_PARSE_RESOURCE_NAME_H

namespace vd {
// Longest consumable resource name.
constexpr int kMaxResourceName = 63;
}  // namespace vd

// 1 when `name` is a letter followed by letters, digits and "_", at most
// vd::kMaxResourceName characters; 0 otherwise (null and "" included).
// Such a name needs no quoting in a resources value "Name(value)", a
// listing or a configuration line. Any thread.
int IsAValidConsumableResourceName(const char* name);

#endif
