/*
 * Splits the administration file into raw stanzas and translates between stanza type codes and
 * type words. readAdminFile takes each line from a LineReader and tries it first as a label line,
 * then as a pair. A label line opens a new stanza at the end of *out, and the pairs after it go
 * into that stanza. The first error ends the reading and is returned as the result.
 */
#include "vdapi/config/admin_file.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "vdapi/log/debug_flags.h"

namespace vd {
namespace {

struct TypeName {
  int code;
  const char* name;
  bool inFile;  // may be written in the administration file
};

// Code 7 has no row, so stanzaTypeName(7) gives null.
const TypeName kTypes[] = {
    {kAdapterStanza, "adapter", true}, {kClassStanza, "class", true},     {kClusterStanza, "cluster", true},
    {kFeatureStanza, "feature", false}, {kGroupStanza, "group", true},    {kMachineStanza, "machine", true},
    {kPoolStanza, "pool", false},       {kUserStanza, "user", true},
};

bool labelChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

bool keyChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

const char* skipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}

// "label: type = word": true with the parts, false when the line is no
// label line at all. *bad is set for a label line whose type part is wrong.
bool labelLine(const char* line, string* label, string* typeWord, bool* bad) {
  const char* p = line;
  while (labelChar(*p)) ++p;
  // The scan stops at the first blank or '=', so "a = b:c" is not taken for a label in spite of
  // its colon.
  if (p == line || *p != ':') return false;
  *label = string(line, static_cast<int>(p - line));
  // After the colon the line counts as a label line whatever follows, and *bad stays set until the
  // rest has matched completely. "c1: type = class x" therefore returns true with *bad set,
  // because of the trailing "x".
  p = skipBlanks(p + 1);
  *bad = true;
  if (strncasecmp(p, "type", 4) != 0) return true;
  p = skipBlanks(p + 4);
  if (*p != '=') return true;
  p = skipBlanks(p + 1);
  const char* w = p;
  while (isalpha(static_cast<unsigned char>(*p))) ++p;
  if (p == w || *skipBlanks(p)) return true;
  *typeWord = string(w, static_cast<int>(p - w));
  *bad = false;
  return true;
}

// "key = value": true with the parts.
bool pairLine(const char* line, string* key, string* value) {
  const char* p = line;
  while (keyChar(*p)) ++p;
  if (p == line) return false;
  *key = string(line, static_cast<int>(p - line));
  p = skipBlanks(p);
  // The value may be empty: "a =" gives key "a" and an empty value. "a b = c" is refused, as a key
  // is a single word.
  if (*p != '=') return false;
  *value = string(skipBlanks(p + 1));
  return true;
}

}  // namespace

const char* stanzaTypeName(int type) {
  for (const TypeName& t : kTypes) {
    if (t.code == type) return t.name;
  }
  return nullptr;
}

int stanzaTypeCode(const char* word) {
  for (const TypeName& t : kTypes) {
    if (t.inFile && word && strcasecmp(t.name, word) == 0) return t.code;
  }
  return -1;
}

VdError* readAdminFile(const char* path, std::vector<RawStanza>* out) {
  FILE* fp = fopen(path, "re");
  if (!fp) {
    // errno is saved first, since the allocation below may change it.
    int e = errno;
    return new VdError(1, D_ALWAYS | D_NOHEADER, "Cannot open administration file %s: %s\n", path, strerror(e));
  }
  LineReader reader(fp, path);
  // Duplicates are looked for from here on, so stanzas that *out already held cannot clash with
  // this file's. After a failure the stanzas read so far stay in *out.
  size_t firstNew = out->size();
  RawStanza* current = nullptr;
  string line;
  int lineNo = 0;
  VdError* failure = nullptr;
  while (!failure && reader.next(&line, &lineNo, &failure) > 0) {
    string label;
    string typeWord;
    bool bad = false;
    if (labelLine(line.c_str(), &label, &typeWord, &bad)) {
      int type = bad ? -1 : stanzaTypeCode(typeWord.c_str());
      if (bad) {
        failure = fileLineError(path, lineNo, "a label must be followed by type = machine, class, user, group, "
                                "adapter or cluster", line.c_str());
        break;
      }
      if (type < 0) {
        failure = fileLineError(path, lineNo, "unknown stanza type", line.c_str());
        break;
      }
      // Label and type must both match: a user and a class may share a label. Labels are compared
      // with their case, unlike type words.
      for (size_t i = firstNew; i < out->size(); ++i) {
        const RawStanza& s = (*out)[i];
        if (s.type == type && s.label == label) {
          string what = string::format("duplicate %s stanza (first at line %d)", stanzaTypeName(type), s.line);
          failure = fileLineError(path, lineNo, what.c_str(), line.c_str());
          break;
        }
      }
      if (failure) break;
      out->push_back(RawStanza());
      // Taken anew after each push_back, because a growing vector moves its elements and the old
      // pointer would dangle.
      current = &out->back();
      current->label = label;
      current->type = type;
      current->line = lineNo;
      continue;
    }
    string key;
    string value;
    if (!pairLine(line.c_str(), &key, &value)) {
      failure = fileLineError(path, lineNo, "neither a stanza label nor a key = value line", line.c_str());
      break;
    }
    if (!current) {
      failure = fileLineError(path, lineNo, "key = value before the first stanza label", line.c_str());
      break;
    }
    current->values.set(key.c_str(), value, lineNo);
  }
  fclose(fp);
  return failure;
}

}  // namespace vd
