#include "vdapi/log/catalogue.h"

#include <cstring>
#include <string>

#include "vdapi/log/format_signature.h"

__attribute__((weak)) nl_catd catd = VD_NO_CATALOG;

nl_catd nls_init(const char* name, const char* program, int flags) {
  (void)program;
  (void)flags;
  if (!name || !*name) return VD_NO_CATALOG;
  nl_catd cat = catopen(name, NL_CAT_LOCALE);
  if (cat != VD_NO_CATALOG || strchr(name, '/')) return cat;
  std::string path(VD_CATALOG_PATH);
  path.replace(path.rfind('/') + 1, std::string::npos, name);
  return catopen(path.c_str(), NL_CAT_LOCALE);
}

namespace vd {

const char* catalogText(nl_catd cat, int set, int number, const char* def) {
  if (cat == VD_NO_CATALOG || !def) return def;
  // catgets hands back the default itself when the message is missing.
  const char* text = catgets(cat, set, number, def);
  if (!text || text == def || strcmp(text, def) == 0) return def;
  return sameSignature(text, def) ? text : def;
}

}  // namespace vd
