/*
 * Joins the physical lines of a job command file into logical ones and tells keyword lines from
 * the rest. next() draws lines from physical(), which counts them, strips their ends and notes NUL
 * bytes; a keyword line then grows while it ends in a backslash. The first problem sticks, so a
 * reader that has failed keeps returning kError. vd_getline() wraps a reader kept per thread for
 * callers that pass only a FILE.
 */
#include "vdapi/parse/jcf_lines.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vd {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The position after "#", blanks, "@" and blanks, or null.
const char* afterPrefix(const char* line) {
  if (line == nullptr || line[0] != '#') return nullptr;
  const char* p = line + 1;
  while (isBlank(*p)) ++p;
  if (*p != '@') return nullptr;
  ++p;
  while (isBlank(*p)) ++p;
  return p;
}

// The backslash must be the very last character: a blank after it ends the logical line.
bool endsWithBackslash(const std::string& s) { return !s.empty() && s.back() == '\\'; }

}  // namespace

const char* keywordStart(const char* line) {
  if (isNqsLine(line)) return nullptr;
  const char* p = afterPrefix(line);
  // The letter test also turns away "#@(#)" lines. The cast is needed because isalpha() is
  // undefined for negative char values.
  if (p == nullptr || !isalpha(static_cast<unsigned char>(*p))) return nullptr;
  return p;
}

bool isNqsLine(const char* line) { return line != nullptr && strncmp(line, "#@$", 3) == 0; }

JcfLineReader::~JcfLineReader() { free(buf_); }

bool JcfLineReader::physical(std::string& out) {
  ssize_t n = getline(&buf_, &cap_, fp_);
  if (n < 0) return false;
  ++line_no_;
  // Checked over the full length from getline(), since c_str() users would see the line end at the
  // NUL.
  if (memchr(buf_, '\0', static_cast<size_t>(n)) != nullptr) binary_ = true;
  while (n > 0 && (buf_[n - 1] == '\n' || buf_[n - 1] == '\r')) --n;
  out.assign(buf_, static_cast<size_t>(n));
  return true;
}

JcfLineReader::Status JcfLineReader::next(std::string& text, int& line) {
  text.clear();
  if (problem_ != kNone) return kError;
  if (!physical(text)) {
    if (ferror(fp_)) {
      problem_ = kReadError;
      problem_line_ = line_no_;
      return kError;
    }
    return kEnd;
  }
  line = line_no_;
  auto fail = [&](Problem p, int where) {
    problem_ = p;
    problem_line_ = where;
    return kError;
  };
  if (binary_) return fail(kBinary, line_no_);
  // Script lines and "#@$" lines leave here, so a backslash at their end stays and joins nothing.
  if (keywordStart(text.c_str()) == nullptr) return kLine;
  std::string more;
  while (endsWithBackslash(text)) {
    text.pop_back();
    if (!physical(more)) return fail(ferror(fp_) ? kReadError : kUnterminated, line);
    if (binary_) return fail(kBinary, line_no_);
    const char* rest = afterPrefix(more.c_str());
    // "# @ a = b \" followed by "# @ c" gives "# @ a = b c": the blank before the backslash is
    // what separates the words.
    text += rest != nullptr ? rest : more.c_str();
    // Tested after each join, so that a long run of continued lines cannot grow the text without
    // bound.
    if (static_cast<int>(text.size()) > kMaxKeywordLine) return fail(kTooLong, line);
  }
  if (static_cast<int>(text.size()) > kMaxKeywordLine) return fail(kTooLong, line);
  return kLine;
}

}  // namespace vd

char* vd_getline(FILE* fp) {
  // One reader per file on each thread; a new file (or a rewound one)
  // starts a new reader.
  struct State {
    FILE* fp = nullptr;
    long pos = -1;
    vd::JcfLineReader* reader = nullptr;
    bool ended = false;  // a later call starts afresh, whatever file it names
    std::string text;
    ~State() { delete reader; }
  };
  thread_local State st;
  if (fp == nullptr) return nullptr;
  long here = ftell(fp);
  // A position other than the one left by the last call means that the file was moved in between.
  // Where ftell() fails, both values are -1 and the reader goes on.
  if (st.reader == nullptr || st.ended || st.fp != fp || here != st.pos) {
    delete st.reader;
    st.reader = new vd::JcfLineReader(fp);
    st.fp = fp;
    st.ended = false;
  }
  int line = 0;
  vd::JcfLineReader::Status s = st.reader->next(st.text, line);
  st.pos = ftell(fp);
  st.ended = s != vd::JcfLineReader::kLine;
  if (s == vd::JcfLineReader::kEnd) return nullptr;
  if (s == vd::JcfLineReader::kError && st.text.empty()) return nullptr;
  // A failed line is given as far as it was read.
  return st.text.data();
}

int ckcommentln(const char* line) {
  if (line == nullptr || line[0] != '#') return 0;
  // "#@$" lines count as comments here, because keywordStart() gives null for them.
  return vd::keywordStart(line) == nullptr ? 1 : 0;
}
