// What an expression's names stand for: the values an attribute context
// (a machine, a step) gives the evaluator. The data-model classes that take
// part in matching implement ExprContext; the evaluator only reads.
#ifndef VDAPI_PARSE_EXPR_CONTEXT_H
#define VDAPI_PARSE_EXPR_CONTEXT_H

#include <vector>

#include "vdapi/base/vd_string.h"

namespace vd {

// One value: undefined (the context has no such attribute), T/F, an
// integer, a decimal number, a text, or a list of scalars (a machine's
// features, pools or adapters, a set constant {"a" "b"}).
class ExprValue {
 public:
  enum Kind { kUndefined, kBool, kInt, kFloat, kString, kList };

  ExprValue() {}
  static ExprValue boolean(bool v);
  static ExprValue integer(long long v);
  static ExprValue real(double v);
  static ExprValue text(const string& v);
  // REQUIRES: no member is itself a list or undefined.
  static ExprValue list(std::vector<ExprValue> members);

  Kind kind() const { return kind_; }
  bool isDefined() const { return kind_ != kUndefined; }
  bool asBool() const { return i_ != 0; }
  long long asInt() const { return i_; }
  double asFloat() const { return kind_ == kInt ? static_cast<double>(i_) : f_; }
  const string& asString() const { return s_; }
  const std::vector<ExprValue>& members() const { return list_; }

 private:
  Kind kind_ = kUndefined;
  long long i_ = 0;
  double f_ = 0;
  string s_;
  std::vector<ExprValue> list_;
};

// A set of named attributes. An implementation answers `exprLookup` with
// the attribute's current value, matching `name` without regard to case
// ("Opsys" is "OpSys"); a dotted name ("machine.node7") is passed whole and
// is the context's to interpret. Undefined (the default ExprValue) for a
// name it does not know. Called on the evaluating thread while the caller
// holds whatever lock protects the object; it must not block or throw.
class ExprContext {
 public:
  virtual ~ExprContext() = default;
  virtual ExprValue exprLookup(const char* name) const = 0;
};

}  // namespace vd

#endif
