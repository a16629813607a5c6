// The display text of a scanned expression, as the listings print it (a
// machine's policy expressions, the cluster's priority expressions).
#ifndef VDAPI_PARSE_EXPR_FORMAT_H
#define VDAPI_PARSE_EXPR_FORMAT_H

#include "vdapi/base/vd_string.h"
#include "vdapi/parse/expr.h"

// The expression's value in infix form: one blank on each side of a binary
// operator, "!" directly before its operand, every binary operation that
// is the operand of another operation in parentheses, elements as parse_display_elem
// writes them; for "NAME = expression" only the expression (the listing
// prints its own label). Scanning the result gives the same elements.
// "" for a null expression or one that is not well formed (a list built by
// hand with missing operands). Linear in the number of elements; any
// thread.
string FormatExpression2(const EXPR* expr);

#endif
