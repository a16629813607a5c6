/*
 * Replaces the string literals that OpSys is compared with, working on the expression's characters
 * and not on a parsed tree. convertOpSys goes from one name match to the next, tests what stands
 * around it and collects the new text in a separate string. The caller's text is assigned only
 * once scanExpr has accepted the result.
 */
#include "commands/vddbconvert/opsys_rewrite.h"

#include <ctype.h>
#include <strings.h>

#include <memory>

#include "vdapi/base/vd_string.h"
#include "vdapi/parse/expr.h"

namespace vd {

namespace {

const char kName[] = "OpSys";
constexpr size_t kNameLength = sizeof(kName) - 1;

bool blank(char c) { return c == ' ' || c == '\t'; }

// A character that makes "OpSys" after it part of a longer name.
bool nameCharacter(char c) {
  return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// The length of the comparison operator at `at`, 0 when there is none.
size_t comparisonAt(const std::string& text, size_t at) {
  char c = at < text.size() ? text[at] : '\0';
  char next = at + 1 < text.size() ? text[at + 1] : '\0';
  switch (c) {
    case '!':
      return next == '=' ? 2 : 0;
    case '<':
    case '>':
      return next == '=' ? 2 : 1;
    // A single '=' gives 0, so an assignment-like "OpSys = " is passed over.
    case '=':
      return next == '<' || next == '=' || next == '>' ? 2 : 0;
    default:
      return 0;
  }
}

size_t findName(const std::string& text, size_t from) {
  for (size_t i = from; i + kNameLength <= text.size(); i++) {
    if (strncasecmp(text.c_str() + i, kName, kNameLength) == 0) return i;
  }
  return std::string::npos;
}

}  // namespace

int convertOpSys(std::string& expr, const std::string& quoted) {
  if (expr.empty()) return 0;
  std::string result;
  size_t copied = 0;  // start of the text not yet copied
  size_t p = 0;       // scan position
  int replaced = 0;
  for (;;) {
    size_t at = findName(expr, p);
    if (at == std::string::npos) break;
    // Moved on before the tests, so that each continue below resumes after this name and the loop
    // comes to an end.
    p = at + kNameLength;
    if (at > 0 && nameCharacter(expr[at - 1])) continue;
    while (p < expr.size() && blank(expr[p])) p++;
    size_t op = comparisonAt(expr, p);
    if (op == 0) continue;
    p += op;
    while (p < expr.size() && blank(expr[p])) p++;
    if (p >= expr.size() || expr[p] != '"') continue;
    // Copies up to the opening quote but without it, as `quoted` brings its own. In (OpSys == "A")
    // the name is at 1 and p is 10; afterwards copied is 13, the closing parenthesis.
    result.append(expr, copied, p - copied);
    result += quoted;
    size_t close = expr.find('"', p + 1);
    p = close == std::string::npos ? expr.size() : close + 1;
    copied = p;
    replaced++;
  }
  if (replaced == 0) return 0;
  result.append(expr, copied, std::string::npos);
  string error;
  std::unique_ptr<EXPR> scanned(scanExpr(result.c_str(), error));
  if (!scanned) return -1;
  expr = result;
  return replaced;
}

bool usableOpSysValue(const std::string& value) {
  for (char c : value) {
    if (c == '"' || iscntrl(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace vd
