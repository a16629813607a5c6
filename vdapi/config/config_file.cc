/*
 * Turns the text of a configuration file into a table of keys and expanded values. LineReader
 * joins physical lines into logical ones; readConfigFile splits each into key, operator and value,
 * expands the value, checks its form and only then stores it. Since a value is expanded against
 * the table as filled so far, the order of lines in the file matters. The first bad line ends the
 * reading, and the lines before it stay in the table.
 */
#include "vdapi/config/config_file.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vdapi/config/defaults.h"
#include "vdapi/log/dprintf.h"

namespace vd {
namespace {

std::string upper(const char* key) {
  std::string out(key);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

// A digit is allowed anywhere but in first place: "A1" is a key, "1A" is not.
bool keyChar(char c, bool first) {
  return isalpha(static_cast<unsigned char>(c)) || c == '_' || (!first && isdigit(static_cast<unsigned char>(c)));
}

bool bracketChar(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'; }

// Reads a key at *p: a name, optionally followed by "[word]". Advances *p
// past it. False when there is no well-formed key.
bool readKey(const char** p, string* key) {
  const char* s = *p;
  const char* q = s;
  if (!keyChar(*q, true)) return false;
  while (keyChar(*q, false)) ++q;
  // An empty or unclosed bracket makes the whole key malformed, and *p then stays where it was.
  if (*q == '[') {
    const char* b = q + 1;
    while (bracketChar(*b)) ++b;
    if (b == q + 1 || *b != ']') return false;
    q = b + 1;
  }
  *key = string(s, static_cast<int>(q - s));
  *p = q;
  return true;
}

string trimmed(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  size_t n = strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
  return string(s, static_cast<int>(n));
}

// Expands every $(NAME) of `value`. On failure *what says why.
bool expand(const string& value, const KeyTable& table, const HostNamer& host, string* out, string* what) {
  string result;
  const char* p = value.c_str();
  while (*p) {
    // A "$" without "(" after it is ordinary text.
    if (p[0] != '$' || p[1] != '(') {
      result += *p++;
      continue;
    }
    const char* name = p + 2;
    const char* close = strchr(name, ')');
    if (!close) {
      *what = "$( without a closing )";
      return false;
    }
    string key(name, static_cast<int>(close - name));
    const char* k = key.c_str();
    string keyRead;
    // Text left over after the key, as in $(A B), is refused like a missing key.
    if (!readKey(&k, &keyRead) || *k) {
      *what = "$(" + key + ") is not a key name";
      return false;
    }
    // Tested before the table, so a key called HOST in the file does not change what $(HOST)
    // gives.
    if (strcasecmp(key.c_str(), "HOST") == 0 || strcasecmp(key.c_str(), "FULL_HOST") == 0) {
      string full = host ? host(table) : string();
      // "node1.example.org" becomes "node1"; a name without a dot is used whole.
      if (strcasecmp(key.c_str(), "HOST") == 0 && full.find('.') >= 0) full = full.substr(0, full.find('.'));
      result += full;
    } else if (const string* earlier = table.find(key.c_str())) {
      // The inserted text is not scanned again, so expansion cannot loop: with A = x set, the line
      // A = $(A) y gives "x y".
      result += *earlier;
    } else if (const KeyDefault* d = findKeyDefault(key.c_str()); d && d->value) {
      result += d->value;
    } else {
      *what = "$(" + key + ") is not defined";
      return false;
    }
    p = close + 1;
  }
  *out = result;
  return true;
}

}  // namespace

// The pointer leads into entries_, so a later set may make it invalid or change the value under
// it.
const string* KeyTable::find(const char* key) const {
  auto it = index_.find(upper(key ? key : ""));
  return it == index_.end() ? nullptr : &entries_[it->second].value;
}

// index_ holds positions rather than pointers, because push_back may move the entries.
void KeyTable::set(const char* key, const string& value, int line) {
  std::string k = upper(key);
  auto it = index_.find(k);
  if (it != index_.end()) {
    entries_[it->second].value = value;
    entries_[it->second].line = line;
    return;
  }
  index_[k] = entries_.size();
  entries_.push_back(Entry{string(key), value, line});
}

LineReader::~LineReader() { free(buf_); }

// Loops over physical lines until one ends without a backslash. buf_ is kept between calls, so
// getline can reuse or enlarge it.
int LineReader::next(string* line, int* lineNo, VdError** err) {
  string joined;
  bool continuing = false;
  int first = 0;
  for (;;) {
    ssize_t got = getline(&buf_, &cap_, fp_);
    if (got < 0) {
      if (ferror(fp_)) {
        *err = new VdError(1, D_ALWAYS | D_NOHEADER, "%s: read error: %s\n", path_, strerror(errno));
        return -1;
      }
      if (continuing) {
        *err = fileLineError(path_, first, "continuation at the end of the file", joined.c_str());
        return -1;
      }
      return 0;
    }
    ++physical_;
    string text = trimmed(buf_);
    if (!continuing) {
      // Applies only to the start of a logical line. After a backslash, a "#" line is part of the
      // value and a blank line ends the continuation.
      if (text.empty() || text[0] == '#') continue;
      first = physical_;
    }
    bool more = text.length() > 0 && text[text.length() - 1] == '\\';
    // Trimmed again for the blanks before the backslash: "A = x \" followed by "   y" gives "A = x
    // y".
    if (more) text = trimmed(text.substr(0, text.length() - 1).c_str());
    if (continuing && !joined.empty() && !text.empty()) joined += " ";
    joined += text;
    if (more) {
      continuing = true;
      continue;
    }
    *line = joined;
    *lineNo = first;
    return 1;
  }
}

VdError* fileLineError(const char* path, int line, const char* what, const char* text) {
  return new VdError(1, D_ALWAYS | D_NOHEADER, "%s:%d: %s: %s\n", path, line, what, text);
}

VdError* readConfigFile(const char* path, KeyTable* table, const HostNamer& host) {
  FILE* fp = fopen(path, "re");
  if (!fp) {
    // Saved first, because building the error object may change errno.
    int e = errno;
    return new VdError(1, D_ALWAYS | D_NOHEADER, "Cannot open configuration file %s: %s\n", path, strerror(e));
  }
  LineReader reader(fp, path);
  string line;
  int lineNo = 0;
  VdError* failure = nullptr;
  int r;
  while ((r = reader.next(&line, &lineNo, &failure)) > 0) {
    const char* p = line.c_str();
    string key;
    if (!readKey(&p, &key)) {
      failure = fileLineError(path, lineNo, "not a KEY = value line", line.c_str());
      break;
    }
    while (*p == ' ' || *p == '\t') ++p;
    bool append = false;
    if (p[0] == '+' && p[1] == '=') {
      append = true;
      p += 2;
    } else if (p[0] == '=') {
      p += 1;
    } else {
      failure = fileLineError(path, lineNo, "not a KEY = value line", line.c_str());
      break;
    }
    string value;
    string what;
    if (!expand(trimmed(p), *table, host, &value, &what)) {
      failure = fileLineError(path, lineNo, what.c_str(), line.c_str());
      break;
    }
    if (append) {
      // The first += on a key starts from its default: with default "a", the line KEY += b gives
      // "a b". Without a default it gives just "b".
      const string* old = table->find(key.c_str());
      const KeyDefault* d = findKeyDefault(key.c_str());
      string base = old ? *old : string(d && d->value ? d->value : "");
      if (!base.empty() && !value.empty()) base += " ";
      value = base + value;
    }
    // The check sees the complete value, so after += it covers the old words as well as the new.
    if (const KeyDefault* d = findKeyDefault(key.c_str())) {
      string why = checkKeyForm(*d, value.c_str());
      if (!why.empty()) {
        string what2 = string(d->key) + " is " + why;
        failure = fileLineError(path, lineNo, what2.c_str(), line.c_str());
        break;
      }
    } else if (!isKnownKey(key.c_str())) {
      dprintfx(D_FULLDEBUG, "%s:%d: unknown key %s kept\n", path, lineNo, key.c_str());
    }
    // Stored at once, so that the next line can refer to it.
    table->set(key.c_str(), value, lineNo);
  }
  fclose(fp);
  return failure;
}

}  // namespace vd
