/*
 * Holds small stateless helpers for naming this host, fetching message text, computing the restart
 * period, adapting the scheduler type to older peers and quoting shell words.
 */
#include "master/master_util.h"

#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/framework/vd_net_process.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/vd_stream.h"

string localHost() {
  std::shared_ptr<vd::Configuration> cfg = vd::currentConfig();
  return cfg ? cfg->officialHostname() : OfficialHostname;
}

string masterMessage(int set, int number, const char* dflt) {
  string out;
  dprintfToBuf(out, D_ALWAYS | D_NOHEADER | D_NLS, set, number, "%s", dflt);
  return out;
}

int restartIntervalFor(int perHour) { return perHour > 0 ? 3600000 / perHour : 32767; }

// An unknown version is treated as current and gets the plain type.
int schedTypeForPeer(int type, int second, int version) {
  if (version != vd::kVersionUnknown && version <= 89 && type == 1 && second != 1) return 101;
  return type;
}

// A quote inside the word closes the string, adds an escaped quote and reopens it: a'b becomes
// 'a'\''b'.
string shellQuote(const string& word) {
  string out = "'";
  for (const char* p = word.c_str(); *p; ++p) {
    if (*p == '\'') {
      out += "'\\''";
    } else {
      out += *p;
    }
  }
  out += "'";
  return out;
}
