// One lookup of a class, group or user stanza's limit, read the same way
// by the central manager's cycle and by vdq -s: a step that one of them
// holds back by a limit is held back by the other for the same reason.
#ifndef VDAPI_CONFIG_STANZA_LIMIT_H
#define VDAPI_CONFIG_STANZA_LIMIT_H

#include <string>

namespace vd {

// The integer `key` (maxjobs, max_total_tasks, max_processors, priority)
// of the stanza `name` of `type` (kClassStanza, kGroupStanza,
// kUserStanza), else of the type's "default" stanza; -1 (no limit) when
// neither stanza exists, the key is unset or not a number, or the value is
// negative. Any thread (the configuration in use).
int stanzaLimit(int type, const std::string& name, const char* key);

}  // namespace vd

#endif
