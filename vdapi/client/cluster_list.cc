/*
 * Turns the text of VD_CLUSTER_LIST into a ClusterTarget. parseClusterList splits the text into
 * words, checks them, drops duplicates and picks the kind from the number of names left. The
 * result is built in a local and copied to *target only on success, so a refused value leaves the
 * caller's target as it was.
 */
#include "vdapi/client/cluster_list.h"

#include <cstdlib>

#include "vdapi/config/cluster_routing.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"

namespace vd {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// Cluster names are stanza labels: letters, digits, '.', '_' and '-', not
// beginning with '-'.
bool isClusterName(const string& word) {
  if (word.empty() || word[0] == '-') return false;
  for (int i = 0; i < word.length(); ++i) {
    char c = word[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The text goes through "%s" because it quotes the user's value, where a percent sign must not be
// read as a format. *err is overwritten, not freed, so it should hold no error on entry.
int refuse(VdError** err, const string& text) {
  if (err != nullptr) *err = new VdError(1, D_ALWAYS | D_NOHEADER, "%s", text.c_str());
  return -1;
}

}  // namespace

int parseClusterList(const char* value, bool submission, ClusterTarget* target, VdError** err) {
  ClusterTarget parsed;
  string text(value);
  SimpleVector<string> words(0, 4);
  int i = 0;
  while (i < text.length()) {
    while (i < text.length() && isBlank(text[i])) ++i;
    int start = i;
    while (i < text.length() && !isBlank(text[i])) ++i;
    // A blank at the end of the value leaves an empty stretch here, which is no word: "a b " gives
    // "a" and "b".
    if (i > start) words.insert(text.substr(start, i - start));
  }
  // Words are judged in order and the first bad one decides the message: in a submission "any -x"
  // is refused for combining "any", "-x any" for the name "-x".
  for (int w = 0; w < words.size(); ++w) {
    const string& word = words[w];
    if (word == "any") {
      if (!submission) {
        return refuse(err, string::format("VD_CLUSTER_LIST=\"%s\": \"any\" is allowed only for a job submission.\n",
                                          text.c_str()));
      }
      if (words.size() > 1) {
        return refuse(err, string::format("VD_CLUSTER_LIST=\"%s\": \"any\" cannot be combined with cluster names.\n",
                                          text.c_str()));
      }
      parsed.kind = ClusterTarget::kAny;
      *target = parsed;
      return 0;
    }
    if (!isClusterName(word)) {
      return refuse(err, string::format("VD_CLUSTER_LIST=\"%s\": \"%s\" is not a cluster name.\n", text.c_str(),
                                        word.c_str()));
    }
  }
  // Counts the words as written, before duplicates are dropped: "a a" is refused here for a plain
  // request, while a submission takes it as the one name "a".
  if (words.size() > 1 && !submission) {
    return refuse(err, string::format("VD_CLUSTER_LIST=\"%s\": a request goes to one cluster only.\n", text.c_str()));
  }
  for (int w = 0; w < words.size(); ++w) {
    if (!parsed.names.find(words[w], nullptr)) parsed.names.insert(words[w]);
  }
  if (parsed.names.size() == 1) {
    // The local cluster's own name becomes kLocal and is cleared, since only kOne and kSeveral
    // carry names. With no words at all, neither branch runs and the kind keeps its default,
    // kLocal.
    parsed.kind = isThisMyLocalCluster(parsed.names[0]) ? ClusterTarget::kLocal : ClusterTarget::kOne;
    if (parsed.kind == ClusterTarget::kLocal) parsed.names.clear();
  } else if (parsed.names.size() > 1) {
    parsed.kind = ClusterTarget::kSeveral;
  }
  *target = parsed;
  return 0;
}

int readClusterList(bool submission, ClusterTarget* target, VdError** err) {
  return parseClusterList(getenv("VD_CLUSTER_LIST"), submission, target, err);
}

// The name is returned by value, so it outlives the reference `m`.
string localClusterName() {
  MClusterRef m;
  return m.get() ? m.get()->name() : string();
}

}  // namespace vd
