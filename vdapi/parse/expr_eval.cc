// The evaluator: one pass over the postfix elements with a value stack.
// Comparison rules (docs/expressions.md): numbers with numbers, texts with
// texts (without regard to case; dotted version numbers part by part), T/F
// with T/F for == and != only, and a list against a value or a list by
// membership, for == and != only; arithmetic over numbers only.
// Everything else is an error, never a guess.
#include "vdapi/parse/expr_eval.h"

#include <cstdint>
#include <utility>

#include "vdapi/base/text.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/parse/expr_format.h"

namespace vd {

// T/F is kept in i_ as 1 or 0, the field integers use too; only kind_ tells the two apart.
ExprValue ExprValue::boolean(bool v) {
  ExprValue e;
  e.kind_ = kBool;
  e.i_ = v ? 1 : 0;
  return e;
}

ExprValue ExprValue::integer(long long v) {
  ExprValue e;
  e.kind_ = kInt;
  e.i_ = v;
  return e;
}

ExprValue ExprValue::real(double v) {
  ExprValue e;
  e.kind_ = kFloat;
  e.f_ = v;
  return e;
}

ExprValue ExprValue::text(const string& v) {
  ExprValue e;
  e.kind_ = kString;
  e.s_ = v;
  return e;
}

ExprValue ExprValue::list(std::vector<ExprValue> members) {
  ExprValue e;
  e.kind_ = kList;
  e.list_ = std::move(members);
  return e;
}

}  // namespace vd

namespace {

using vd::ExprValue;

// Names a kind for error messages. Integers and decimals share one word because the operators
// accept either wherever they need a number.
const char* kindName(ExprValue::Kind k) {
  switch (k) {
    case ExprValue::kBool:
      return "T/F";
    case ExprValue::kInt:
    case ExprValue::kFloat:
      return "number";
    case ExprValue::kString:
      return "string";
    case ExprValue::kList:
      return "list";
    default:
      return "undefined";
  }
}

bool isNumber(const ExprValue& v) { return v.kind() == ExprValue::kInt || v.kind() == ExprValue::kFloat; }

// Digits with single dots between them ("3", "3.2.10").
bool isVersion(const string& s) {
  if (s.empty()) {
    return false;
  }
  // True just after a digit. A dot is accepted only then, and the text must end that way: "3.2"
  // passes, while ".3", "3..2" and "3." do not.
  bool digit_before = false;
  for (int i = 0; i < s.length(); i++) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

// Version order, part by part; a missing part counts as 0. Parts are
// compared as digit strings, so no part can overflow.
int compareVersions(const char* a, const char* b) {
  // Each round consumes one part of both texts. For "3.2" against "3.2.0" the third round finds
  // the first text at its end, takes "0" for it, and the result is 0. REQUIRES: both texts passed
  // isVersion, since a character other than a digit or a dot would never be consumed and the loop
  // would not end.
  while (*a || *b) {
    // Leading zeros go while another digit follows, so "010" becomes "10" and a lone "0" stays.
    // The length test below depends on this.
    while (*a == '0' && a[1] >= '0' && a[1] <= '9') {
      a++;
    }
    while (*b == '0' && b[1] >= '0' && b[1] <= '9') {
      b++;
    }
    int la = 0;
    int lb = 0;
    while (a[la] >= '0' && a[la] <= '9') {
      la++;
    }
    while (b[lb] >= '0' && b[lb] <= '9') {
      lb++;
    }
    // An absent part is "0".
    const char* pa = la ? a : "0";
    const char* pb = lb ? b : "0";
    int na = la ? la : 1;
    int nb = lb ? lb : 1;
    // Without leading zeros the part with more digits is the larger: "10" is above "9" although
    // '1' sorts before '9'.
    if (na != nb) {
      return na < nb ? -1 : 1;
    }
    for (int i = 0; i < na; i++) {
      if (pa[i] != pb[i]) {
        return pa[i] < pb[i] ? -1 : 1;
      }
    }
    a += la;
    b += lb;
    if (*a == '.') {
      a++;
    }
    if (*b == '.') {
      b++;
    }
  }
  return 0;
}

bool ordering(Operator op) { return op == OP_LT || op == OP_LE || op == OP_GT || op == OP_GE; }

// Turns a three-way result c (negative, zero, positive) into the answer for one operator. The
// default case is >=, so callers must pass one of the six comparison operators.
bool fromOrder(int c, Operator op) {
  switch (op) {
    case OP_EQ:
      return c == 0;
    case OP_NE:
      return c != 0;
    case OP_LT:
      return c < 0;
    case OP_LE:
      return c <= 0;
    case OP_GT:
      return c > 0;
    default:
      return c >= 0;
  }
}

const char* opName(Operator op) { return vd::operatorText(op); }

// Compares two scalars. false with `error` for kinds that do not compare.
bool compareScalars(const ExprValue& a, const ExprValue& b, Operator op, bool& out, string& error) {
  if (isNumber(a) && isNumber(b)) {
    int c;
    if (a.kind() == ExprValue::kInt && b.kind() == ExprValue::kInt) {
      c = a.asInt() < b.asInt() ? -1 : (a.asInt() > b.asInt() ? 1 : 0);
    } else {
      // Two integers do not come this way, because a double holds whole numbers exactly only up to
      // 2^53. A mixed pair is compared as doubles.
      double x = a.asFloat();
      double y = b.asFloat();
      // A value differs from itself only when it is a NaN. Without this test both < and > below
      // would be false and a NaN would count as equal to everything.
      if (x != x || y != y) {
        error = string::format("\"%s\" cannot compare an undefined number", opName(op));
        return false;
      }
      c = x < y ? -1 : (x > y ? 1 : 0);
    }
    out = fromOrder(c, op);
    return true;
  }
  if (a.kind() == ExprValue::kString && b.kind() == ExprValue::kString) {
    const char* x = a.asString().c_str();
    const char* y = b.asString().c_str();
    // Version order needs both texts to be versions: "3.10" is then above "3.9". If either is not,
    // as in "3.x", the two are compared as plain text. A whole number in quotes is a version too,
    // so "10" is above "9".
    int c = isVersion(a.asString()) && isVersion(b.asString()) ? compareVersions(x, y) : stricmp(x, y);
    out = fromOrder(c, op);
    return true;
  }
  if (a.kind() == ExprValue::kBool && b.kind() == ExprValue::kBool) {
    if (ordering(op)) {
      error = string::format("\"%s\" cannot order T and F", opName(op));
      return false;
    }
    // T and F have no order, so any nonzero c will do for "different"; only == and != get here.
    out = fromOrder(a.asBool() == b.asBool() ? 0 : 1, op);
    return true;
  }
  error = string::format("\"%s\" cannot compare a %s with a %s", opName(op), kindName(a.kind()), kindName(b.kind()));
  return false;
}

// Any member of `list` equal to `v`, or, when `v` is a list too, to any
// member of it. Members are scalars; a list inside a list is refused.
bool member(const ExprValue& list, const ExprValue& v, bool& out, string& error) {
  // Stays false when either list is empty, so == against an empty list gives F and != gives T.
  out = false;
  for (const ExprValue& m : list.members()) {
    bool many = v.kind() == ExprValue::kList;
    size_t n = many ? v.members().size() : 1;
    for (size_t j = 0; j < n; j++) {
      const ExprValue& w = many ? v.members()[j] : v;
      if (m.kind() == ExprValue::kList || w.kind() == ExprValue::kList) {
        error = "a list inside a list cannot be compared";
        return false;
      }
      bool eq = false;
      // Kinds that do not compare end the search with an error, but a match found earlier wins:
      // {"a" 1} == "a" is T, while {1 "a"} == "a" is an error because 1 is tried first.
      if (!compareScalars(m, w, OP_EQ, eq, error)) {
        return false;
      }
      if (eq) {
        out = true;
        return true;
      }
    }
  }
  return true;
}

bool compare(const ExprValue& a, const ExprValue& b, Operator op, ExprValue& out, string& error) {
  bool r = false;
  if (a.kind() == ExprValue::kList || b.kind() == ExprValue::kList) {
    if (op != OP_EQ && op != OP_NE) {
      error = string::format("\"%s\" cannot compare a list; use == or !=", opName(op));
      return false;
    }
    // Whichever side is a list is the one searched, so the operands may come in either order. For
    // two lists one shared member is enough: {"a" "b"} == {"b" "c"} is T.
    if (!(a.kind() == ExprValue::kList ? member(a, b, r, error) : member(b, a, r, error))) {
      return false;
    }
    // != is the negation of the whole search, so it means "no member in common", not "some member
    // differs".
    out = ExprValue::boolean(op == OP_EQ ? r : !r);
    return true;
  }
  if (!compareScalars(a, b, op, r, error)) {
    return false;
  }
  out = ExprValue::boolean(r);
  return true;
}

bool isArithmetic(Operator op) { return op == OP_ADD || op == OP_SUB || op == OP_MUL || op == OP_DIV; }

// a op b over two numbers. Integers stay integers while the result is
// exact and fits; a division that does not come out even gives a decimal.
bool arithmetic(const ExprValue& a, const ExprValue& b, Operator op, ExprValue& out, string& error) {
  if (!isNumber(a) || !isNumber(b)) {
    error = string::format("\"%s\" needs numbers on both sides, not a %s and a %s", opName(op), kindName(a.kind()),
                           kindName(b.kind()));
    return false;
  }
  if (a.kind() == ExprValue::kInt && b.kind() == ExprValue::kInt) {
    long long x = a.asInt();
    long long y = b.asInt();
    long long r = 0;
    bool overflow = false;
    switch (op) {
      case OP_ADD:
        // The builtins report a result that does not fit, where a plain signed operation would be
        // undefined behavior on overflow.
        overflow = __builtin_add_overflow(x, y, &r);
        break;
      case OP_SUB:
        overflow = __builtin_sub_overflow(x, y, &r);
        break;
      case OP_MUL:
        overflow = __builtin_mul_overflow(x, y, &r);
        break;
      default:
        if (y == 0) {
          error = "\"/\" divides by zero";
          return false;
        }
        // INT64_MIN / -1 does not fit in 64 bits, and the matching % is undefined as well, so that
        // pair must be excluded before x % y is evaluated. 6 / 3 gives the integer 2; 7 / 2 goes
        // on to the decimal 3.5.
        if (!(x == INT64_MIN && y == -1) && x % y == 0) {
          out = ExprValue::integer(x / y);
          return true;
        }
        out = ExprValue::real(static_cast<double>(x) / static_cast<double>(y));
        return true;
    }
    if (!overflow) {
      out = ExprValue::integer(r);
      return true;
    }
    // Beyond 64 bits the result is carried as a decimal.
  }
  // Reached when at least one side is a decimal or when the integer result overflowed:
  // 9223372036854775807 + 1 is redone here and gives about 9.22e18.
  double x = a.asFloat();
  double y = b.asFloat();
  // The integer branch tested only its own divisor; without this test 1 / 0.0 would give an
  // infinity and count as a value.
  if (op == OP_DIV && y == 0) {
    error = "\"/\" divides by zero";
    return false;
  }
  double r = op == OP_ADD ? x + y : op == OP_SUB ? x - y : op == OP_MUL ? x * y : x / y;
  out = ExprValue::real(r);
  return true;
}

// Turns a literal element into a value. An undefined result means that the element is not a
// literal, which evaluateExpr reports as an error.
ExprValue constant(const ELEM& e) {
  switch (e.type) {
    case vd::kElemInt:
      return ExprValue::integer(e.i_val);
    case vd::kElemFloat:
      return ExprValue::real(e.f_val);
    case vd::kElemString:
      return ExprValue::text(e.s_val);
    case vd::kElemBool:
      return ExprValue::boolean(e.i_val != 0);
    case vd::kElemSet: {
      std::vector<ExprValue> members;
      for (const ELEM& m : e.set) {
        ExprValue v = constant(m);
        // Keeps the rule of ExprValue::list that members are defined scalars. The scanner builds
        // no nested sets, but a list of elements made by hand could hold one.
        if (v.kind() == ExprValue::kList || !v.isDefined()) {
          return ExprValue();
        }
        members.push_back(v);
      }
      return ExprValue::list(std::move(members));
    }
    default:
      return ExprValue();
  }
}

}  // namespace

namespace vd {

// Values are pushed as they come; an operator takes its operands off the stack and pushes its
// result, so a well-formed expression ends with exactly one value. Both sides of && and || are
// evaluated before the operator is reached: an undefined name on the right is an error even when
// the left side already decides the answer.
bool evaluateExpr(const EXPR* expr, const ExprContext* first, const ExprContext* second, ExprValue& out,
                  string& error) {
  error = "";
  if (expr == nullptr) {
    error = "no expression";
    return false;
  }
  // An assignment is stored as name, value, OP_ASSIGN, end marker. "A = 1 + 2" has the six
  // elements A 1 2 + = end, so begin is 1 and end is 4, and the loop sees only 1 2 +.
  int begin = expr->isAssignment() ? 1 : 0;
  int end = expr->len() - (expr->isAssignment() ? 2 : 0);
  std::vector<ExprValue> stack;
  for (int i = begin; i < end; i++) {
    const ELEM& e = expr->elems[i];
    if (e.type == kElemEnd) {
      break;
    }
    if (e.type == kElemName) {
      ExprValue v;
      if (first != nullptr) {
        v = first->exprLookup(e.s_val.c_str());
      }
      // The second context is asked only when the first has no such attribute, so the first one
      // hides names that both define.
      if (!v.isDefined() && second != nullptr) {
        v = second->exprLookup(e.s_val.c_str());
      }
      if (!v.isDefined()) {
        error = string::format("\"%s\" is not defined", e.s_val.c_str());
        return false;
      }
      stack.push_back(std::move(v));
      continue;
    }
    if (e.type != kElemOp) {
      ExprValue v = constant(e);
      if (!v.isDefined()) {
        error = string::format("element %d is not a value", i + 1);
        return false;
      }
      stack.push_back(std::move(v));
      continue;
    }
    // The depth is checked before the stack is read: an element list built by hand may lack
    // operands, and back() on an empty vector is undefined.
    size_t need = e.op == OP_NOT || e.op == OP_NEG ? 1 : 2;
    if (e.op == OP_ASSIGN || e.op == OP_NONE || stack.size() < need) {
      error = string::format("element %d: operator without its operands", i + 1);
      return false;
    }
    // The result is completed here before anything is popped, because a and b below are references
    // into the stack.
    ExprValue r;
    if (e.op == OP_NOT) {
      const ExprValue& a = stack.back();
      if (a.kind() != ExprValue::kBool) {
        error = string::format("\"!\" needs T or F, not a %s", kindName(a.kind()));
        return false;
      }
      r = ExprValue::boolean(!a.asBool());
      stack.pop_back();
    } else if (e.op == OP_NEG) {
      const ExprValue& a = stack.back();
      // Negating INT64_MIN would overflow, so that one integer takes the decimal branch and
      // becomes 2^63 as a double.
      if (a.kind() == ExprValue::kInt && a.asInt() != INT64_MIN) {
        r = ExprValue::integer(-a.asInt());
      } else if (isNumber(a)) {
        r = ExprValue::real(-a.asFloat());
      } else {
        error = string::format("\"-\" needs a number, not a %s", kindName(a.kind()));
        return false;
      }
      stack.pop_back();
    } else {
      // The right operand was pushed last: for 7 - 2 the top is b = 2 and a = 7 lies below it.
      // Swapping them would break -, / and the order tests.
      const ExprValue& b = stack[stack.size() - 1];
      const ExprValue& a = stack[stack.size() - 2];
      if (e.op == OP_AND || e.op == OP_OR) {
        if (a.kind() != ExprValue::kBool || b.kind() != ExprValue::kBool) {
          error = string::format("\"%s\" needs T or F on both sides, not a %s and a %s", opName(e.op),
                                 kindName(a.kind()), kindName(b.kind()));
          return false;
        }
        r = ExprValue::boolean(e.op == OP_AND ? (a.asBool() && b.asBool()) : (a.asBool() || b.asBool()));
      } else if (isArithmetic(e.op)) {
        if (!arithmetic(a, b, e.op, r, error)) {
          return false;
        }
      } else if (!compare(a, b, e.op, r, error)) {
        return false;
      }
      stack.pop_back();
      stack.pop_back();
    }
    stack.push_back(std::move(r));
  }
  // An empty value leaves nothing on the stack, and two values without an operator leave two.
  if (stack.size() != 1) {
    error = "the expression does not give one value";
    return false;
  }
  // The only write to out, so a failure on the way leaves the caller's value as it was.
  out = std::move(stack.back());
  return true;
}

}  // namespace vd

int evaluate_bool(const EXPR* expr, int* result, const vd::ExprContext* first, const vd::ExprContext* second,
                  int flags) {
  (void)flags;
  if (result == nullptr) {
    dprintfx(D_EXPR, "evaluate_bool: no place for the result\n");
    return -1;
  }
  vd::ExprValue v;
  string error;
  if (!vd::evaluateExpr(expr, first, second, v, error)) {
    // The formatting costs a pass over the expression: only when it shows.
    if (vd::debugEnabled(D_EXPR)) {
      dprintfx(D_EXPR, "evaluate_bool: %s in \"%.200s\"\n", error.c_str(), FormatExpression2(expr).c_str());
    }
    return -1;
  }
  // Numbers are not taken as truth values: the expression 1 evaluates without error but gives -1
  // here.
  if (v.kind() != vd::ExprValue::kBool) {
    if (vd::debugEnabled(D_EXPR)) {
      dprintfx(D_EXPR, "evaluate_bool: \"%.200s\" gives a %s, not T or F\n", FormatExpression2(expr).c_str(),
               kindName(v.kind()));
    }
    return -1;
  }
  *result = v.asBool() ? 1 : 0;
  return 0;
}
