/*
 * Evaluates a dependency expression while parsing it, without building a tree. orExpr calls
 * andExpr, which calls factor, so && binds tighter than ||, and a parenthesis leads back to
 * orExpr. They share one position that only moves forward, and judgeDependency maps the final
 * number to the enum.
 */
#include "negotiator/dependency.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace cm {

namespace {

// Three-valued: 1 true, 0 false, -1 not known yet; -2 does not parse.
class Parser {
 public:
  Parser(const std::string& t, const std::function<bool(const std::string&, long long*)>& v) : text_(t), value_(v) {}
  int run() {
    int r = orExpr();
    skip();
    // Text left after a complete expression, such as a stray ")", makes the whole dependency bad.
    return pos_ == text_.size() ? r : -2;
  }

 private:
  void skip() {
    while (pos_ < text_.size() && isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  bool eat(const char* s) {
    skip();
    size_t n = strlen(s);
    if (text_.compare(pos_, n, s) != 0) return false;
    pos_ += n;
    return true;
  }
  int orExpr() {
    int r = andExpr();
    while (r != -2 && eat("||")) {
      // The right side is parsed even when the left already decides, so a syntax error there is
      // still found. With a final at 0 and b not final, "a == 0 || b == 0" gives 1, but "a == 1 ||
      // b == 0" gives -1.
      int b = andExpr();
      if (b == -2) return -2;
      r = (r == 1 || b == 1) ? 1 : (r == -1 || b == -1) ? -1 : 0;
    }
    return r;
  }
  int andExpr() {
    int r = factor();
    while (r != -2 && eat("&&")) {
      int b = factor();
      if (b == -2) return -2;
      // One false side settles it: 0 with -1 gives 0, so kNever can come before every step is
      // final.
      r = (r == 0 || b == 0) ? 0 : (r == -1 || b == -1) ? -1 : 1;
    }
    return r;
  }
  std::string word() {
    skip();
    size_t b = pos_;
    while (pos_ < text_.size() && (isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_' ||
                                   text_[pos_] == '.' || text_[pos_] == '-'))
      ++pos_;
    return text_.substr(b, pos_ - b);
  }
  int factor() {
    if (eat("(")) {
      int r = orExpr();
      return r != -2 && eat(")") ? r : -2;
    }
    std::string name = word();
    if (name.empty()) return -2;
    // The two-character operators come first; otherwise "<" would match the start of "<=" and
    // leave "=" where the value is read.
    const char* ops[] = {"==", "!=", "<=", ">=", "<", ">"};
    int op = -1;
    for (int i = 0; i < 6 && op < 0; ++i)
      if (eat(ops[i])) op = i;
    if (op < 0) return -2;
    std::string v = word();
    long long want = 0;
    if (v == "CC_NOTRUN") {
      want = kCcNotRun;
    } else if (v == "CC_REMOVED") {
      want = kCcRemoved;
    } else {
      char* end = nullptr;
      want = strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0') return -2;
    }
    long long got = 0;
    // Asked only once the term has parsed, so a malformed term is bad even while its step is not
    // final.
    if (!value_(name, &got)) return -1;
    switch (op) {
      case 0: return got == want;
      case 1: return got != want;
      case 2: return got <= want;
      case 3: return got >= want;
      case 4: return got < want;
      default: return got > want;
    }
  }

  const std::string& text_;
  const std::function<bool(const std::string&, long long*)>& value_;
  size_t pos_ = 0;
};

}  // namespace

Dependency judgeDependency(const std::string& text, const std::function<bool(const std::string&, long long*)>& value) {
  if (text.find_first_not_of(" \t") == std::string::npos) return Dependency::kMet;
  int r = Parser(text, value).run();
  return r == 1 ? Dependency::kMet : r == 0 ? Dependency::kNever : r == -1 ? Dependency::kWaiting : Dependency::kBad;
}

}  // namespace cm
