// The expression language of requirements, preferences and the machines'
// policy expressions: text is scanned once into a postfix list of elements
// (EXPR), which is then evaluated against attribute contexts
// (expr_eval.h), displayed (expr_format.h) or walked element by element
// (the Job Builder takes simple expressions apart that way).
//
// Grammar (docs/expressions.md): names (letters, digits, "_" and "."),
// integers, decimal numbers, strings in double quotes, sets {"a" "b"},
// T and F, the operators || && ! == != < <= > >= + - * / (and a unary
// "-"), parentheses, and an optional leading assignment
// "NAME = expression".
#ifndef VDAPI_PARSE_EXPR_H
#define VDAPI_PARSE_EXPR_H

#include <vector>

#include "vdapi/base/vd_string.h"

// The operators. The data model names this type in its element interface
// (element.h), so it keeps that exact form: unscoped, int-sized, global.
enum Operator : int {
  OP_NONE = 0,
  OP_ASSIGN,  // "=": only after the name that starts the text
  OP_OR,      // "||"
  OP_AND,     // "&&"
  OP_NOT,     // "!" (unary)
  OP_EQ,      // "=="
  OP_NE,      // "!="
  OP_LT,      // "<"
  OP_LE,      // "<="
  OP_GT,      // ">"
  OP_GE,      // ">="
  OP_ADD,     // "+"
  OP_SUB,     // "-" between two values
  OP_MUL,     // "*"
  OP_DIV,     // "/"
  OP_NEG,     // "-" before a value (unary)
};

namespace vd {

// Element kinds (ELEM::type). All positive, so a reader may negate a kind
// to tell constants from keyword codes.
enum ElemType : int {
  kElemEnd = 1,     // closes every expression
  kElemName,        // s_val: the name as written
  kElemInt,         // i_val
  kElemFloat,       // f_val; s_val: the number as written
  kElemString,      // s_val: the text without its double quotes
  kElemBool,        // i_val: 1 for T, 0 for F
  kElemSet,         // set: kElemString or kElemInt members
  kElemOp,          // op
};

// Longest text scan accepts. The evaluator and the display are linear in
// the number of elements, so the bound is about memory, not stack.
constexpr int kMaxExprText = 1 << 20;

}  // namespace vd

struct ELEM {
  int type = 0;  // vd::ElemType
  Operator op = OP_NONE;
  long long i_val = 0;
  double f_val = 0;
  string s_val;
  std::vector<ELEM> set;
};

// A scanned expression: its elements in postfix order, the last one the
// end marker. With an assignment the first element is the assigned name
// and the one before the end marker is OP_ASSIGN; the value is what lies
// between.
struct EXPR {
  std::vector<ELEM> elems;
  int len() const { return static_cast<int>(elems.size()); }
  // True when the text had the "NAME = expression" form.
  bool isAssignment() const;
  // The assigned name ("" without an assignment).
  string assignedName() const;
};

// Scans `text` into a new expression, which the caller deletes. Null when
// `text` is null, longer than kMaxExprText or not an expression; the reason
// goes to the log under D_EXPR. Any thread.
EXPR* scan(const char* text);

// The element's text: a name as written, a number, a string in its double
// quotes, T or F, a set as {"a" "b"}, an operator as written; "" for the
// end marker and for an element of no known kind.
string parse_display_elem(const ELEM* elem);

namespace vd {

// scan, with the reason of a refusal in `error` ("" on success), worded for
// a user: what is wrong and at which character (counted from 1).
EXPR* scanExpr(const char* text, string& error);

// The operator as written ("&&", "<="); "" for OP_NONE. Static text.
const char* operatorText(Operator op);

}  // namespace vd

#endif
