// Fixture contexts for the expression tests: a table of named values,
// looked up without regard to case as real contexts do.
#ifndef VDAPI_TESTS_PARSE_EXPR_TEST_SUPPORT_H
#define VDAPI_TESTS_PARSE_EXPR_TEST_SUPPORT_H

#include <strings.h>

#include <utility>
#include <vector>

#include "vdapi/parse/expr_context.h"

namespace vd {

class TableContext : public ExprContext {
 public:
  TableContext& set(const char* name, ExprValue v) {
    rows_.emplace_back(string(name), std::move(v));
    return *this;
  }
  ExprValue exprLookup(const char* name) const override {
    for (const auto& r : rows_) {
      if (strcasecmp(r.first.c_str(), name) == 0) {
        return r.second;
      }
    }
    return ExprValue();
  }

 private:
  std::vector<std::pair<string, ExprValue>> rows_;
};

inline ExprValue texts(std::initializer_list<const char*> list) {
  std::vector<ExprValue> v;
  for (const char* s : list) {
    v.push_back(ExprValue::text(s));
  }
  return ExprValue::list(std::move(v));
}

// A machine as the central manager sees it.
inline TableContext fixtureMachine() {
  TableContext m;
  m.set("Machine", ExprValue::text("node7.example.org"))
      .set("Arch", ExprValue::text("x86_64"))
      .set("OpSys", ExprValue::text("Linux"))
      .set("Disk", ExprValue::integer(5000000))
      .set("Memory", ExprValue::integer(2048))
      .set("TotalMemory", ExprValue::integer(4096))
      .set("LargePageMemory", ExprValue::integer(0))
      .set("Feature", texts({"gpu", "fast"}))
      .set("Pool", ExprValue::list({ExprValue::integer(1), ExprValue::integer(3)}))
      .set("Adapter", texts({"en0", "ib0"}))
      .set("VD_Version", ExprValue::text("3.10.2"))
      .set("Connectivity", ExprValue::real(0.5))
      .set("LoadAvg", ExprValue::real(1.25))
      .set("machine.node7", ExprValue::text("node7.example.org"));
  return m;
}

// A step: its own attributes, which a START expression may name.
inline TableContext fixtureStep() {
  TableContext s;
  s.set("Class", ExprValue::text("short"))
      .set("Owner", ExprValue::text("vdtest1"))
      .set("Memory", ExprValue::integer(100))
      .set("Interactive", ExprValue::boolean(false));
  return s;
}

}  // namespace vd

#endif
