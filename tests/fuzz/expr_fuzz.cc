// libFuzzer target of the expression scanner. Every text that scans must
// display, scan back from its display to the same display, and evaluate
// (to a value or a refusal) over a small machine context without fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "tests/fuzz/quiet_log.h"
#include "vdapi/parse/expr.h"
#include "vdapi/parse/expr_eval.h"
#include "vdapi/parse/expr_format.h"

namespace {

class FuzzMachine : public vd::ExprContext {
 public:
  vd::ExprValue exprLookup(const char* name) const override {
    if (strcasecmp(name, "Arch") == 0) {
      return vd::ExprValue::text("x86_64");
    }
    if (strcasecmp(name, "Memory") == 0) {
      return vd::ExprValue::integer(2048);
    }
    if (strcasecmp(name, "LoadAvg") == 0) {
      return vd::ExprValue::real(0.5);
    }
    if (strcasecmp(name, "Feature") == 0) {
      return vd::ExprValue::list({vd::ExprValue::text("gpu"), vd::ExprValue::integer(3)});
    }
    if (strcasecmp(name, "Idle") == 0) {
      return vd::ExprValue::boolean(true);
    }
    return vd::ExprValue();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // terminated; stops at a NUL inside
  std::unique_ptr<EXPR> e(scan(text.c_str()));
  if (!e) {
    return 0;
  }
  string shown = FormatExpression2(e.get());
  std::unique_ptr<EXPR> again(scan(shown.c_str()));
  if (!again || FormatExpression2(again.get()).compare(shown) != 0) {
    abort();
  }
  FuzzMachine machine;
  int result = 0;
  evaluate_bool(e.get(), &result, &machine, nullptr, 0);
  for (const ELEM& el : e->elems) {
    parse_display_elem(&el);
  }
  return 0;
}
