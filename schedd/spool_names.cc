/*
 * Builds the spool paths of a job's files and takes their base names apart again. The name
 * functions print through keyed, and parse moves one cursor over the same pieces in the same order
 * with eat and digits, which advance it only on a match.
 */
#include "schedd/spool_names.h"

#include <stdio.h>
#include <string.h>

namespace spool {

namespace {

string keyed(const string& spool, int key, const char* suffix, int n, bool numbered) {
  char buf[64];
  if (numbered) {
    snprintf(buf, sizeof buf, "/job%06d%s%d", key, suffix, n);
  } else {
    snprintf(buf, sizeof buf, "/job%06d%s", key, suffix);
  }
  return spool + buf;
}

// Reads the digits at *p (at least one) into *value; advances *p.
bool digits(const char** p, int* value) {
  const char* s = *p;
  long v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s - '0');
    // Checked after each digit, so v cannot run away on a long number: 2147483647 is accepted,
    // 2147483648 fails and leaves *p and *value untouched.
    if (v > 0x7fffffff) return false;
    s++;
  }
  if (s == *p) return false;
  *value = static_cast<int>(v);
  *p = s;
  return true;
}

bool eat(const char** p, const char* word) {
  size_t n = strlen(word);
  if (strncmp(*p, word, n) != 0) return false;
  *p += n;
  return true;
}

}  // namespace

string executableName(const string& spool, int key, int n) { return keyed(spool, key, ".ickpt.", n, true); }
string checkpointName(const string& spool, int key, int position) {
  return keyed(spool, key, ".ckpt.", position, true);
}
string commandFileName(const string& spool, int key) { return keyed(spool, key, ".jcf", 0, false); }
string ckptFileList(const string& spool) { return spool + "/ckpt_file_list"; }
string receiving(const string& name) { return name + ".tmp"; }

bool parse(const char* base, SpoolName* out) {
  const char* p = base;
  SpoolName n{kExecutable, 0, 0, false};
  if (!eat(&p, "job") || !digits(&p, &n.key)) return false;
  if (eat(&p, ".ickpt.")) {
    n.kind = kExecutable;
    if (!digits(&p, &n.n)) return false;
  } else if (eat(&p, ".ckpt.")) {
    n.kind = kCheckpoint;
    if (!digits(&p, &n.n)) return false;
  } else if (eat(&p, ".jcf")) {
    n.kind = kCommandFile;
  } else {
    return false;
  }
  if (eat(&p, ".tmp")) n.receiving = true;
  // "job000012.ckpt.3.tmp" gives key 12, n 3, receiving true; "job000012.jcf2" stops at the "2"
  // and fails with *out unchanged.
  if (*p != '\0') return false;
  *out = n;
  return true;
}

}  // namespace spool
