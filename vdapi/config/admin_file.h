// Reading the administration file (ADMIN_FILE): stanzas
//
//   label: type = machine
//       key = value
//
// up to the next label, with the comment and continuation rules of
// Vandl_config (config_file.h) and no $(...) expansion. The stanza types and
// their codes, shared by the whole system:
#ifndef VDAPI_CONFIG_ADMIN_FILE_H
#define VDAPI_CONFIG_ADMIN_FILE_H

#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/config/config_file.h"
#include "vdapi/log/vd_error.h"

namespace vd {

constexpr int kAdapterStanza = 1;
constexpr int kClassStanza = 2;
constexpr int kClusterStanza = 3;
constexpr int kFeatureStanza = 4;  // made from the machines' "feature" lists
constexpr int kGroupStanza = 5;
constexpr int kMachineStanza = 6;
constexpr int kPoolStanza = 8;     // made from the machines' "pool_list" lists
constexpr int kUserStanza = 9;
constexpr int kMaxStanzaType = 9;

// "class", "machine", ... for a code, null for a code that is no type.
const char* stanzaTypeName(int type);
// The code of a type word of the administration file (any case), -1 for a
// word that is none. "feature" and "pool" are not accepted there.
int stanzaTypeCode(const char* word);

// One stanza as written.
struct RawStanza {
  string label;
  int type = 0;
  int line = 0;     // of the label line
  KeyTable values;  // key = value pairs, keys without case
};

// Reads the administration file `path` into *out (appended in file order).
// Returns null on success, else a new VdError (caller deletes): the open
// error, or "path:line: what: text" for a line that is neither a label line
// nor a pair, a pair before the first label, an unknown type, or a label
// used twice for one type.
VdError* readAdminFile(const char* path, std::vector<RawStanza>* out);

}  // namespace vd

#endif
