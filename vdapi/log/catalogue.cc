#include "vdapi/log/catalogue.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vdapi/base/recent_answers.h"
#include "vdapi/log/format_signature.h"

__attribute__((weak)) nl_catd catd = VD_NO_CATALOG;

namespace {

// Each printer of a program opens the catalogue, and where none is
// installed each search tries every place in vain: a search that found
// nothing is not made again for a second (per thread, as the user lookups
// are), so a command's printers search once.
thread_local vd::RecentAnswers<std::string, bool> t_missing{std::chrono::seconds(1)};

nl_catd searchCatalog(const char* name) {
  nl_catd cat = catopen(name, NL_CAT_LOCALE);
  if (cat != VD_NO_CATALOG || strchr(name, '/')) return cat;
  std::string path(VD_CATALOG_PATH);
  path.replace(path.rfind('/') + 1, std::string::npos, name);
  return catopen(path.c_str(), NL_CAT_LOCALE);
}

}  // namespace

nl_catd nls_init(const char* name, const char* program, int flags) {
  (void)program;
  (void)flags;
  if (!name || !*name) return VD_NO_CATALOG;
  const char* nlspath = getenv("NLSPATH");
  std::string key = std::string(name) + '\n' + (nlspath ? nlspath : "");
  bool missing = false;
  if (t_missing.find(key, &missing)) return VD_NO_CATALOG;
  nl_catd cat = searchCatalog(name);
  if (cat == VD_NO_CATALOG) t_missing.keep(key, true);
  return cat;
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
