/*
 * Turns a job command file into a sequence of keyword and value entries, from either native "# @"
 * lines or NQS "#@$" lines. readJcfEntries() takes logical lines from a JcfLineReader, skips those
 * not of the wanted kind and has nativeEntry() or nqsEntries() split the others. In strict mode
 * malformed lines become errors; otherwise they are kept as well as they can be read. The C-style
 * functions at the end read without strictness and flatten the entries into a null-terminated
 * list.
 */
#include "vdapi/parse/jcf_read.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "vdapi/parse/jcf_lines.h"
#include "vdapi/parse/jcf_messages.h"
#include "vdapi/parse/jcf_values.h"
#include "vdapi/parse/keytab.h"

namespace vd {

using namespace jcf;

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

bool isAsciiLine(const std::string& s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // Tab is the one control character let through. Without the unsigned copy, bytes from 0x80 up
    // could compare as negative.
    if (u >= 0x80 || (u < 0x20 && u != '\t')) return false;
  }
  return true;
}

std::string trimmed(const char* b, const char* e) {
  while (b < e && isBlank(*b)) ++b;
  while (e > b && isBlank(e[-1])) --e;
  return std::string(b, static_cast<size_t>(e - b));
}

// A native keyword line into `entry`; false (with *err when strict) when
// it has no "=" and is not queue.
bool nativeEntry(const std::string& text, int line, const char* path, bool strict, JcfEntry* entry, VdError** err) {
  // The caller has already checked that this is a keyword line, so k is not null.
  const char* k = keywordStart(text.c_str());
  const char* p = k;
  while (*p && (isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '.')) ++p;
  entry->keyword.assign(k, static_cast<size_t>(p - k));
  entry->line = line;
  const KEYTAB* kt = findKeyword(entry->keyword.c_str());
  // An unknown keyword is no failure here; the code -1 leaves the decision to the caller.
  entry->code = kt ? kt->code : -1;
  const char* end = text.c_str() + text.size();
  while (isBlank(*p)) ++p;
  // The first "=" splits the line, so "# @ a = b=c" gives the value "b=c". In "# @ a-b = c" the
  // keyword ends at "-", so no "=" follows it: strict mode refuses the line, and otherwise the
  // value is "-b = c".
  if (*p == '=') {
    entry->value = trimmed(p + 1, end);
    // "queue =" with nothing after it is accepted, like a bare "queue".
    if (strict && entry->code == KW_QUEUE && !entry->value.empty()) {
      *err = badValue(path, line, entry->keyword, entry->value, "queue takes no value");
      return false;
    }
    return true;
  }
  entry->value.clear();
  if (entry->code == KW_QUEUE && *p == '\0') return true;
  if (strict) {
    *err = entry->code == KW_QUEUE ? badValue(path, line, entry->keyword, trimmed(p, end), "queue takes no value")
                                   : needsValue(path, line, entry->keyword);
    return false;
  }
  entry->value = trimmed(p, end);
  return true;
}

// The options of one "#@$" line.
VdError* nqsEntries(const std::string& text, int line, const char* path, bool strict, std::vector<JcfEntry>* out) {
  // Skips the three characters of "#@$", which the caller has tested for.
  std::vector<std::string> words = splitWords(text.c_str() + 3);
  for (size_t i = 0; i < words.size(); ++i) {
    JcfEntry e;
    e.keyword = words[i];
    e.line = line;
    const KEYTAB* kt = findNqsKeyword(e.keyword.c_str());
    // An option that maps to KW_QUEUE is treated as unknown, so no NQS line can end a step by
    // itself.
    e.code = kt && kt->code != KW_QUEUE ? kt->code : -1;
    if (e.code < 0 && strict) return nqsOption(path, line, e.keyword);
    // A following word is the value unless it begins with "-": "-q big -r x" gives two entries,
    // while in "-q -r x" the -q has an empty value.
    if (i + 1 < words.size() && words[i + 1][0] != '-') e.value = words[++i];
    if (e.code >= 0 && e.value.empty() && strict) return needsValue(path, line, e.keyword);
    out->push_back(e);
  }
  return nullptr;
}

}  // namespace

// Reads from the current position of `fp` and appends to `out` without clearing it. Null means
// success; on an error the caller owns the result, and entries from before the failure remain in
// `out`.
VdError* readJcfEntries(FILE* fp, const char* path, int kind, bool strict, std::vector<JcfEntry>* out) {
  JcfLineReader reader(fp);
  std::string text;
  int line = 0;
  for (;;) {
    JcfLineReader::Status s = reader.next(text, line);
    if (s == JcfLineReader::kEnd) return nullptr;
    if (s == JcfLineReader::kError) {
      int at = reader.problemLine();
      switch (reader.problem()) {
        case JcfLineReader::kBinary:
          return binaryFile(path, at);
        case JcfLineReader::kUnterminated:
          return unterminated(path, at);
        case JcfLineReader::kTooLong:
          return lineTooLong(path, at, kMaxKeywordLine);
        default:
          return readFailed(path, at);
      }
    }
    if (kind == kJcfNqs) {
      if (!isNqsLine(text.c_str())) continue;
      if (strict && !isAsciiLine(text)) return nonAscii(path, line);
      if (VdError* e = nqsEntries(text, line, path, strict, out)) return e;
      continue;
    }
    if (keywordStart(text.c_str()) == nullptr) continue;
    if (strict && !isAsciiLine(text)) return nonAscii(path, line);
    JcfEntry e;
    VdError* err = nullptr;
    if (!nativeEntry(text, line, path, strict, &e, &err)) return err;
    out->push_back(e);
  }
}

}  // namespace vd

// Leaves the file just past the line that decided, or where reading stopped, so the caller must
// rewind before reading the entries. A file without keyword lines, or one that fails first, counts
// as native.
int type_of_input_file(FILE* fp) {
  if (fp == nullptr) return vd::kJcfNative;
  vd::JcfLineReader reader(fp);
  std::string line;
  int number = 0;
  // The first keyword line decides; what-strings and other comments do not.
  while (reader.next(line, number) == vd::JcfLineReader::kLine) {
    if (vd::isNqsLine(line.c_str())) return vd::kJcfNqs;
    if (vd::keywordStart(line.c_str()) != nullptr) return vd::kJcfNative;
  }
  return vd::kJcfNative;
}

namespace {

char** toList(const std::vector<vd::JcfEntry>& entries, bool closingQueue) {
  // Two slots for each entry, two for the closing queue and one for the end mark: 3 entries with a
  // closing queue need 3 * 2 + 2 + 1 = 9. calloc() has already set the last slot to null.
  size_t n = entries.size() * 2 + (closingQueue ? 2 : 0) + 1;
  char** list = static_cast<char**>(calloc(n, sizeof(char*)));
  if (list == nullptr) return nullptr;
  size_t k = 0;
  for (const vd::JcfEntry& e : entries) {
    list[k++] = strdup(e.keyword.c_str());
    // An empty value becomes "", never null, so it cannot be taken for the end of the list.
    list[k++] = strdup(e.value.c_str());
  }
  if (closingQueue) {
    list[k++] = strdup("queue");
    list[k++] = strdup("");
  }
  for (size_t i = 0; i < k; ++i) {
    if (list[i] == nullptr) {  // out of memory: give nothing rather than a short list
      for (size_t j = 0; j < k; ++j) free(list[j]);
      free(list);
      return nullptr;
    }
  }
  return list;
}

}  // namespace

// The caller frees the strings and then the list. Null stands for a null file, a failed read or
// lack of memory; a file without entries gives a list that holds just the end mark.
char** read_sorvane_file(FILE* fp, int kind, int /*flags*/) {
  if (fp == nullptr) return nullptr;
  if (kind == vd::kJcfNqs) return read_nqs_file(fp, 0);
  std::vector<vd::JcfEntry> entries;
  VdError* err = vd::readJcfEntries(fp, "", vd::kJcfNative, false, &entries);
  if (err != nullptr) {
    delete err;
    return nullptr;
  }
  return toList(entries, false);
}

char** read_nqs_file(FILE* fp, int /*flags*/) {
  if (fp == nullptr) return nullptr;
  std::vector<vd::JcfEntry> entries;
  VdError* err = vd::readJcfEntries(fp, "", vd::kJcfNqs, false, &entries);
  if (err != nullptr) {
    delete err;
    return nullptr;
  }
  // The NQS form yields no queue entry of its own, so one is added to close the step, even when
  // the file has no options.
  return toList(entries, true);
}
