/*
 * Reads one limit from a stanza; "default" is consulted only when the named stanza is absent, not
 * when its key is.
 */
#include "vdapi/config/stanza_limit.h"

#include "vdapi/config/vd_config.h"

namespace vd {

int stanzaLimit(int type, const std::string& name, const char* key) {
  VdConfig* s = VdConfig::find_stanza(string(name.c_str()), type);
  if (s == nullptr) s = VdConfig::find_stanza(string("default"), type);
  if (s == nullptr) return -1;
  int v = s->intValue(key, -1);
  s->rel_ref(0);
  return v < 0 ? -1 : v;
}

}  // namespace vd
