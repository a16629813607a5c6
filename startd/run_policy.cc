/*
 * Keeps the five policy expressions and words the machine's state. configure hands each key's text
 * to set, which scans it, and value evaluates the result or falls back to the default.
 */
#include "startd/run_policy.h"

#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_eval.h"

namespace startd {

const char* policyKey(int which) {
  static const char* const kKeys[] = {"START", "SUSPEND", "CONTINUE", "VACATE", "KILL"};
  return which >= 0 && which < PolicyExpressions::kCount ? kKeys[which] : "KILL";
}

void PolicyExpressions::configure() {
  for (int i = 0; i < kCount; ++i) set(i, param(policyKey(i)).c_str());
}

void PolicyExpressions::set(int which, const std::string& text) {
  if (which < 0 || which >= kCount) return;
  texts_[which] = text;
  // Dropped before the scan, so that a blank or bad text gives the default and not the previous
  // expression.
  exprs_[which].reset();
  if (text.find_first_not_of(" \t") == std::string::npos) return;
  string why;
  EXPR* e = vd::scanExpr(text.c_str(), why);
  if (!e) {
    dprintfx(D_ALWAYS, "%s = %s is not an expression (%s); %s is used.\n", policyKey(which), text.c_str(),
             why.c_str(), defaultValue(which) ? "T" : "F");
    return;
  }
  exprs_[which] = std::shared_ptr<EXPR>(e, [](EXPR* x) { delete x; });
}

bool PolicyExpressions::value(int which, const vd::ExprContext* first, const vd::ExprContext* second) const {
  if (which < 0 || which >= kCount) return false;
  if (!exprs_[which]) return defaultValue(which);
  int r = 0;
  if (evaluate_bool(exprs_[which].get(), &r, first, second, 0) != 0) return defaultValue(which);
  return r != 0;
}

// The order of the tests decides. A flushing machine with 2 steps is "Flush"; when running reaches
// 0 it becomes "Drain", or "Suspend" if it is suspended as well.
const char* machineStateText(const MachineStateInputs& in) {
  if (in.flushing && in.running > 0) return "Flush";
  if (in.suspended) return "Suspend";
  if (in.drained || in.flushing) return "Drain";
  if (in.startFalse || in.startersFull) return "Busy";
  if (in.running > 0) return "Running";
  return "Idle";
}

}  // namespace startd
