// Evaluation of a scanned expression against one or two attribute
// contexts: the central manager's matching of a step on a machine, and
// vdq -s re-checking requirements and START expressions.
#ifndef VDAPI_PARSE_EXPR_EVAL_H
#define VDAPI_PARSE_EXPR_EVAL_H

#include "vdapi/base/vd_string.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_context.h"

// Evaluates `expr` (for "NAME = expression", its expression) with names
// looked up in `first`, then in `second`. Either context may be null
// (vdq -s passes a machine alone). `flags` is reserved: pass 0.
// 0 with *result 1 (T) or 0 (F) on success. -1 with *result unchanged when
// the expression cannot be evaluated: a null expression or result, a name
// neither context defines, operands of kinds the operator cannot compare,
// a value that is not T or F; the reason goes to the log under D_EXPR.
// Never throws; any thread, the contexts read as ExprContext says.
int evaluate_bool(const EXPR* expr, int* result, const vd::ExprContext* first, const vd::ExprContext* second,
                  int flags);

namespace vd {

// The expression's value, whatever its kind, into `out`. true on success;
// false with the reason in `error` (words for a user naming the operator or
// the undefined name), `out` unchanged.
bool evaluateExpr(const EXPR* expr, const ExprContext* first, const ExprContext* second, ExprValue& out,
                  string& error);

}  // namespace vd

#endif
