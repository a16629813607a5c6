// The scanner: a tokenizer and an operator-precedence (shunting-yard)
// conversion to postfix. Both are loops over the text with explicit
// stacks, so nesting depth costs heap, never call stack.
#include <charconv>
#include <cstring>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/parse/expr.h"

bool EXPR::isAssignment() const {
  // The length test comes first so that len() - 2 is a valid index. "A + 1" also starts with a
  // name, but OP_ADD stands before its end marker, so it does not match.
  return len() >= 3 && elems[0].type == vd::kElemName && elems[len() - 2].type == vd::kElemOp &&
         elems[len() - 2].op == OP_ASSIGN;
}

string EXPR::assignedName() const { return isAssignment() ? elems[0].s_val : string(); }

namespace {

// A token: an operand element, an operator, or a parenthesis.
enum TokKind { kTokOperand, kTokOp, kTokOpen, kTokClose, kTokAssign, kTokEnd };

// Scanner::next resets the whole token first, so a member that does not belong to the kind holds
// its default, not a leftover of the previous token.
struct Token {
  TokKind kind = kTokEnd;
  ELEM elem;     // kTokOperand
  Operator op = OP_NONE;  // kTokOp
  int pos = 0;   // 1-based character where it starts
};

bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// A dot continues a name but cannot start one: "machine.node7" is a single name, while ".5" is
// refused as an unexpected character.
bool isNameChar(char c) { return isNameStart(c) || isDigit(c) || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Precedence of the binary operators and of the unary ones; higher binds
// tighter. As in C: arithmetic binds tighter than the order tests, which
// bind tighter than == and !=, so "a < b == c < d" compares two results
// and "a + b * c < d" compares a sum.
int precedence(Operator op) {
  // A higher level is applied first. Any operator not listed falls to 4, between == and +, so a
  // new one needs its own case unless it belongs with the order tests.
  switch (op) {
    case OP_OR:
      return 1;
    case OP_AND:
      return 2;
    case OP_EQ:
    case OP_NE:
      return 3;
    case OP_ADD:
    case OP_SUB:
      return 5;
    case OP_MUL:
    case OP_DIV:
      return 6;
    case OP_NOT:
    case OP_NEG:
      return 7;
    default:
      return 4;  // < <= > >=
  }
}

bool isUnary(Operator op) { return op == OP_NOT || op == OP_NEG; }

// Walks the text once with the index at_, which each helper leaves just past what it accepted. The
// text must end with a NUL, and a character beyond the current one is read only when the current
// one is not that NUL. Both the text and the error string belong to the caller and must outlive
// the scanner.
class Scanner {
 public:
  Scanner(const char* text, string& error) : text_(text), error_(error) {}

  // The next token into `t`; false with error_ set on bad input.
  bool next(Token& t);

 private:
  // Returns false so that a caller can report and give up in one statement; pos counts from 1.
  bool fail(int pos, const char* what) {
    error_ = string::format("%s at character %d", what, pos);
    return false;
  }
  bool number(Token& t);
  bool quoted(ELEM& e, int start);
  bool set(Token& t);

  const char* text_;
  int at_ = 0;
  string& error_;
};

bool Scanner::quoted(ELEM& e, int start) {
  // at_ is on the opening quote. There is no escape character, so the string ends at the next
  // double quote and cannot contain one.
  int end = at_ + 1;
  while (text_[end] != '\0' && text_[end] != '"') {
    end++;
  }
  if (text_[end] != '"') {
    return fail(start, "unterminated string");
  }
  e.type = vd::kElemString;
  e.s_val = string(text_ + at_ + 1, end - at_ - 1);
  at_ = end + 1;
  return true;
}

bool Scanner::number(Token& t) {
  int start = at_;
  while (isDigit(text_[at_])) {
    at_++;
  }
  bool decimal = false;
  // The dot is taken only with a digit after it. In "3." it is left in place, and the test below
  // refuses it.
  if (text_[at_] == '.' && isDigit(text_[at_ + 1])) {
    decimal = true;
    at_++;
    while (isDigit(text_[at_])) {
      at_++;
    }
  }
  // Refuses "12ab" and "3.2.1" outright instead of splitting them into two tokens; a version
  // number with several dots has to be written as a string.
  if (isNameChar(text_[at_])) {
    return fail(at_ + 1, "unexpected character after a number");
  }
  // from_chars ignores the locale: "0.5" is one half whatever LC_NUMERIC
  // the program runs under.
  const char* first = text_ + start;
  const char* last = text_ + at_;
  std::from_chars_result r;
  if (decimal) {
    t.elem.type = vd::kElemFloat;
    r = std::from_chars(first, last, t.elem.f_val);
  } else {
    t.elem.type = vd::kElemInt;
    r = std::from_chars(first, last, t.elem.i_val);
  }
  // from_chars reports a value that does not fit, so 9223372036854775808 is refused, not clipped.
  // A "-" is a token of its own and never part of the digits.
  if (r.ec != std::errc() || r.ptr != last) {
    return fail(start + 1, "number out of range");
  }
  // The digits as written are kept for the display, which prints a decimal from this text: 0.50
  // stays 0.50.
  t.elem.s_val = string(first, at_ - start);
  return true;
}

bool Scanner::set(Token& t) {
  // Remembers where the "{" stands; when the closing brace turns out to be missing, at_ is already
  // at the end of the text.
  int start = at_ + 1;
  at_++;
  t.elem.type = vd::kElemSet;
  for (;;) {
    while (isBlank(text_[at_])) {
      at_++;
    }
    char c = text_[at_];
    // Tested before a member is looked for, so {} is accepted as an empty set. Blanks between
    // strings are optional: {"a""b"} has two members.
    if (c == '}') {
      at_++;
      return true;
    }
    Token member;
    member.pos = at_ + 1;
    if (c == '"') {
      if (!quoted(member.elem, at_ + 1)) {
        return false;
      }
    } else if (isDigit(c)) {
      if (!number(member)) {
        return false;
      }
      // number() also accepts decimals, so the kind is checked afterwards and the error points at
      // the member's first digit.
      if (member.elem.type != vd::kElemInt) {
        return fail(member.pos, "a set holds only strings and integers");
      }
    } else if (c == '\0') {
      return fail(start, "unterminated set");
    } else {
      return fail(at_ + 1, "a set holds only strings and integers");
    }
    t.elem.set.push_back(member.elem);
  }
}

bool Scanner::next(Token& t) {
  while (isBlank(text_[at_])) {
    at_++;
  }
  t = Token();
  t.pos = at_ + 1;
  char c = text_[at_];
  char d = c ? text_[at_ + 1] : '\0';
  if (c == '\0') {
    t.kind = kTokEnd;
    return true;
  }
  if (isNameStart(c)) {
    int start = at_;
    while (isNameChar(text_[at_])) {
      at_++;
    }
    t.kind = kTokOperand;
    string name(text_ + start, at_ - start);
    // The whole name must match, so a longer one such as "T1" is an ordinary name.
    if (name.compare("T") == 0 || name.compare("F") == 0) {
      t.elem.type = vd::kElemBool;
      t.elem.i_val = name[0] == 'T';
    } else {
      t.elem.type = vd::kElemName;
      t.elem.s_val = name;
    }
    return true;
  }
  if (isDigit(c)) {
    t.kind = kTokOperand;
    return number(t);
  }
  if (c == '"') {
    t.kind = kTokOperand;
    return quoted(t.elem, t.pos);
  }
  if (c == '{') {
    t.kind = kTokOperand;
    return set(t);
  }
  t.kind = kTokOp;
  // The two-character operators are tried first, otherwise "<=" would be read as "<" and "=". A
  // single "|" or "&" matches neither group and is refused.
  int width = 2;
  if (c == '|' && d == '|') {
    t.op = OP_OR;
  } else if (c == '&' && d == '&') {
    t.op = OP_AND;
  } else if (c == '=' && d == '=') {
    t.op = OP_EQ;
  } else if (c == '!' && d == '=') {
    t.op = OP_NE;
  } else if (c == '<' && d == '=') {
    t.op = OP_LE;
  } else if (c == '>' && d == '=') {
    t.op = OP_GE;
  } else {
    width = 1;
    if (c == '<') {
      t.op = OP_LT;
    } else if (c == '>') {
      t.op = OP_GT;
    } else if (c == '!') {
      t.op = OP_NOT;
    } else if (c == '+') {
      t.op = OP_ADD;
    } else if (c == '-') {
      // The scanner does not know whether a value came before; convert changes this to OP_NEG
      // where a value is expected.
      t.op = OP_SUB;
    } else if (c == '*') {
      t.op = OP_MUL;
    } else if (c == '/') {
      t.op = OP_DIV;
    } else if (c == '(') {
      t.kind = kTokOpen;
    } else if (c == ')') {
      t.kind = kTokClose;
    } else if (c == '=') {
      t.kind = kTokAssign;
    } else {
      return fail(t.pos, "unexpected character");
    }
  }
  at_ += width;
  return true;
}

ELEM opElem(Operator op) {
  ELEM e;
  e.type = vd::kElemOp;
  e.op = op;
  return e;
}

// Entries of the operator stack: an operator, or an open parenthesis.
struct Pending {
  Operator op;  // OP_NONE for "("
  // Read only to say which "(" was never closed.
  int pos;
};

// Alternates between expecting a value and expecting an operator, as want_operand says. Values go
// straight to out; operators wait in ops until one of equal or lower precedence, a ")" or the end
// releases them, so "(a + b) * c" becomes a b + c *. On failure out may be partly filled and the
// caller must discard it.
bool convert(const char* text, EXPR& out, string& error) {
  Scanner sc(text, error);
  std::vector<Pending> ops;
  bool want_operand = true;
  bool assignment = false;
  Token t;
  if (!sc.next(t)) {
    return false;
  }
  // "NAME = expression": the name is the first element, OP_ASSIGN the last.
  if (t.kind == kTokOperand && t.elem.type == vd::kElemName) {
    // A second scanner looks two tokens ahead while sc stays behind the first. If the second token
    // is bad, peek fails, and sc meets it again in the loop and reports the same error.
    Token after;
    Scanner peek(text, error);
    Token skip;
    if (peek.next(skip) && peek.next(after) && after.kind == kTokAssign) {
      out.elems.push_back(t.elem);
      assignment = true;
      // Steps over the "=", which peek has already read without error, so the result needs no
      // check; the next call loads the first token of the value.
      sc.next(t);
      if (!sc.next(t)) {
        return false;
      }
    }
  }
  for (;; ) {
    if (t.kind == kTokAssign) {
      error = string::format("\"=\" may only follow the name at the start at character %d", t.pos);
      return false;
    }
    if (want_operand) {
      if (t.kind == kTokOperand) {
        out.elems.push_back(t.elem);
        want_operand = false;
      } else if (t.kind == kTokOpen) {
        // A value is still expected after "(", so "()" is refused as a missing value.
        ops.push_back({OP_NONE, t.pos});
      } else if (t.kind == kTokOp && (t.op == OP_NOT || t.op == OP_SUB)) {
        // A "-" where a value belongs negates it.
        ops.push_back({t.op == OP_SUB ? OP_NEG : OP_NOT, t.pos});
      } else if (t.kind == kTokEnd) {
        error = string::format("expression incomplete at character %d", t.pos);
        return false;
      } else {
        error = string::format("a value is missing at character %d", t.pos);
        return false;
      }
    } else if (t.kind == kTokOp && t.op != OP_NOT) {
      // Unary operators on the stack always bind tighter than a binary
      // one that follows their operand.
      while (!ops.empty() && ops.back().op != OP_NONE &&
             (isUnary(ops.back().op) || precedence(ops.back().op) >= precedence(t.op))) {
        // Equal precedence is released too, which makes binary operators group from the left: "8 -
        // 3 - 2" becomes 8 3 - 2 - and gives 3. In "a + b * c" the + has the lower precedence and
        // stays until the * is out.
        out.elems.push_back(opElem(ops.back().op));
        ops.pop_back();
      }
      ops.push_back({t.op, t.pos});
      want_operand = true;
    } else if (t.kind == kTokClose) {
      while (!ops.empty() && ops.back().op != OP_NONE) {
        out.elems.push_back(opElem(ops.back().op));
        ops.pop_back();
      }
      if (ops.empty()) {
        error = string::format("\")\" without \"(\" at character %d", t.pos);
        return false;
      }
      // Drops the "(" itself; parentheses leave no element. want_operand stays false because the
      // finished group counts as a value.
      ops.pop_back();
    } else if (t.kind == kTokEnd) {
      break;
    } else {
      error = string::format("an operator is missing at character %d", t.pos);
      return false;
    }
    if (!sc.next(t)) {
      return false;
    }
  }
  // What is left comes out top first: "a || b && c" ends with || below &&, giving a b c && ||. An
  // OP_NONE found here is a "(" that no ")" matched.
  while (!ops.empty()) {
    if (ops.back().op == OP_NONE) {
      error = string::format("\"(\" at character %d is not closed", ops.back().pos);
      return false;
    }
    out.elems.push_back(opElem(ops.back().op));
    ops.pop_back();
  }
  if (assignment) {
    // Added after the stack is empty, so the value remains one unbroken run between the name and
    // OP_ASSIGN, as the evaluator and the display expect.
    out.elems.push_back(opElem(OP_ASSIGN));
  }
  ELEM end;
  end.type = vd::kElemEnd;
  out.elems.push_back(end);
  return true;
}

}  // namespace

namespace vd {

EXPR* scanExpr(const char* text, string& error) {
  error = "";
  if (text == nullptr) {
    error = "no expression";
    return nullptr;
  }
  // Reads at most one character past the limit, enough to tell that a text is too long without
  // measuring all of it. The limit also keeps the scanner's int positions in range.
  size_t n = strnlen(text, static_cast<size_t>(kMaxExprText) + 1);
  if (n > static_cast<size_t>(kMaxExprText)) {
    error = string::format("expression longer than %d characters", kMaxExprText);
    return nullptr;
  }
  EXPR* e = new EXPR;
  if (!convert(text, *e, error)) {
    delete e;
    return nullptr;
  }
  return e;
}

}  // namespace vd

EXPR* scan(const char* text) {
  string error;
  EXPR* e = vd::scanExpr(text, error);
  if (e == nullptr) {
    // The text may be long: the log line shows its start only.
    dprintfx(D_EXPR, "scan: %s: \"%.200s\"\n", error.c_str(), text ? text : "");
  }
  return e;
}
