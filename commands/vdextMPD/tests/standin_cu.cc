// libtq_cu.so of the stand-in: the fixture, the cluster information and
// the errors. Built once complete and once without cu_get_errmsg_1.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <mutex>

#include "commands/vdextMPD/merrow_api.h"
#include "commands/vdextMPD/tests/standin.h"

// Answers the cluster and error calls from a tab-separated fixture, which is parsed at the first
// lookup and then kept for the life of the process. Lookups go through the facts in file order, so
// the first matching line wins. The last error is one shared value: setError replaces it, and
// cu_get_error_1 hands out a heap copy that the caller gives back through cu_rel_error_1.
struct cu_error {
  int code;
  std::string text;
};

namespace standin {

namespace {
cu_error last{0, ""};
}

const std::vector<Fact>& facts() {
  static const std::vector<Fact> all = [] {
    std::vector<Fact> out;
    const char* path = getenv("VD_MERROW_FIXTURE");
    std::ifstream in(path ? path : "");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      Fact f;
      size_t at = 0;
      // The text after the last tab is a field too, even when empty: "a", tab, end of line gives
      // {"a", ""}.
      for (;;) {
        size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      out.push_back(f);
    }
    return out;
  }();
  return all;
}

const Fact* find(const std::vector<std::string>& prefix) {
  for (const Fact& f : facts()) {
    // Skipping facts shorter than the prefix keeps f[i] in range below.
    if (f.size() < prefix.size()) continue;
    bool same = true;
    for (size_t i = 0; i < prefix.size() && same; i++) same = f[i] == prefix[i];
    if (same) return &f;
  }
  return nullptr;
}

std::string text(const std::string& field) { return field == "-" ? "" : field; }

void setError(int code, const std::string& text) { last = cu_error{code, text}; }

}  // namespace standin

extern "C" {

int cu_get_cluster_info_1(cu_cluster_info_t* info) {
  if (const standin::Fact* f = standin::find({"fail", "cluster"})) return atoi((*f)[2].c_str());
  const standin::Fact* c = standin::find({"cluster"});
  if (c == nullptr || c->size() < 3) return 99;
  memset(info, 0, sizeof *info);
  // At most size - 1 bytes are copied into zeroed memory, so a text that is too long is cut but
  // still terminated.
  strncpy(info->id, standin::text((*c)[1]).c_str(), sizeof info->id - 1);
  strncpy(info->name, standin::text((*c)[2]).c_str(), sizeof info->name - 1);
  return 0;
}

int cu_get_error_1(cu_error_t* error) {
  *error = new cu_error(standin::last);
  return 0;
}

int cu_rel_error_1(cu_error_t error) {
  delete error;
  return 0;
}

#ifndef VD_STANDIN_WITHOUT_ERRMSG
int cu_get_errmsg_1(cu_error_t error, char** message) {
  *message = strdup(error->text.c_str());
  return 0;
}
#endif

int cu_rel_errmsg_1(char* message) {
  free(message);
  return 0;
}

}  // extern "C"
