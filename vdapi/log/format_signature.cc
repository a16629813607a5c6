#include "vdapi/log/format_signature.h"

#include <cstring>

namespace vd {
namespace {

// Reads decimal digits at *p; returns -1 when there are none.
int readNumber(const char** p) {
  if (**p < '0' || **p > '9') return -1;
  int n = 0;
  while (**p >= '0' && **p <= '9') {
    if (n < 100000) n = n * 10 + (**p - '0');
    ++*p;
  }
  return n;
}

class Builder {
 public:
  explicit Builder(std::string* sig) : sig_(sig) { sig_->clear(); }

  // Records that argument `index` (from 1; 0 means "the next one") is read as
  // `type`. False on a clash of modes or types.
  bool use(int index, char type) {
    int mode = index > 0 ? 2 : 1;
    if (mode_ != 0 && mode_ != mode) return false;
    mode_ = mode;
    if (index == 0) index = static_cast<int>(sig_->size()) + 1;
    // glibc refuses positions beyond its NL_ARGMAX; so do we.
    if (index > 4096) return false;
    if (static_cast<int>(sig_->size()) < index) sig_->resize(index, '-');
    char& slot = (*sig_)[index - 1];
    if (slot != '-' && slot != type) return false;
    slot = type;
    return true;
  }

 private:
  std::string* sig_;
  int mode_ = 0;  // 0 none yet, 1 sequential, 2 positional
};

// The argument type of a conversion with length modifier `len` ("", "hh",
// "h", "l", "ll", "L", "q", "j", "z", "Z", "t"); 0 when the pair is invalid,
// ' ' when the conversion reads no argument.
char typeOf(const char* len, char conv) {
  bool none = len[0] == '\0';
  bool shortish = strcmp(len, "h") == 0 || strcmp(len, "hh") == 0;
  switch (conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X':
      if (none || shortish) return 'i';
      if (strcmp(len, "l") == 0) return 'l';
      if (strcmp(len, "ll") == 0 || strcmp(len, "q") == 0 || strcmp(len, "L") == 0) return 'q';
      if (strcmp(len, "j") == 0) return 'j';
      if (strcmp(len, "z") == 0 || strcmp(len, "Z") == 0) return 'z';
      if (strcmp(len, "t") == 0) return 't';
      return 0;
    case 'c':
      if (none) return 'i';
      return strcmp(len, "l") == 0 ? 'C' : 0;
    case 'C':
      return none ? 'C' : 0;
    case 'a': case 'A': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      if (none || strcmp(len, "l") == 0) return 'f';
      return strcmp(len, "L") == 0 ? 'F' : 0;
    case 's':
      if (none) return 's';
      return strcmp(len, "l") == 0 ? 'S' : 0;
    case 'S':
      return none ? 'S' : 0;
    case 'p':
      return none ? 'p' : 0;
    case 'm':
      return ' ';
    default:
      return 0;  // includes 'n'
  }
}

// Reads a '*' width or precision at *p ("*" or "*n$").
bool readStar(const char** p, Builder& b) {
  ++*p;
  const char* save = *p;
  int n = readNumber(p);
  if (n >= 0 && **p == '$') {
    ++*p;
    return n > 0 && b.use(n, 'i');
  }
  *p = save;
  return b.use(0, 'i');
}

}  // namespace

bool formatSignature(const char* fmt, std::string* sig) {
  Builder b(sig);
  if (!fmt) return false;
  const char* p = fmt;
  while (*p) {
    if (*p++ != '%') continue;
    if (*p == '%') {
      ++p;
      continue;
    }
    int index = 0;
    const char* save = p;
    int n = readNumber(&p);
    if (n >= 0 && *p == '$') {
      if (n == 0) return false;
      index = n;
      ++p;
    } else {
      p = save;
    }
    while (*p && strchr("-+ #0'I", *p)) ++p;
    if (*p == '*') {
      if (!readStar(&p, b)) return false;
    } else {
      readNumber(&p);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        if (!readStar(&p, b)) return false;
      } else {
        readNumber(&p);
      }
    }
    char len[3] = {0, 0, 0};
    if (*p && strchr("hlLqjzZt", *p)) {
      len[0] = *p++;
      if ((len[0] == 'h' || len[0] == 'l') && *p == len[0]) len[1] = *p++;
    }
    if (!*p) return false;
    char type = typeOf(len, *p++);
    if (type == 0) return false;
    if (type != ' ' && !b.use(index, type)) return false;
  }
  return true;
}

bool sameSignature(const char* a, const char* b) {
  std::string sa, sb;
  return formatSignature(a, &sa) && formatSignature(b, &sb) && sa == sb;
}

}  // namespace vd
