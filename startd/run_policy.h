// The machine's run policy: the expressions START, SUSPEND, CONTINUE,
// VACATE and KILL of the configuration (defaults T, F, T, F, F), scanned
// once per configuration, and the state text the machine reports.
//
// An expression that does not scan is logged once per configuration and
// takes its default; one that cannot be evaluated (a name neither context
// defines) takes its default too. Not thread-safe: the owner serialises
// configure against the evaluations.
#ifndef STARTD_RUN_POLICY_H
#define STARTD_RUN_POLICY_H

#include <memory>
#include <string>

#include "vdapi/model/machine_resources.h"

struct EXPR;
namespace vd {
class ExprContext;
}

namespace startd {

class PolicyExpressions {
 public:
  static constexpr int kCount = VdRunpolicy::kExpressionCount;

  // Reads the five keys of the configuration in use.
  void configure();
  // Sets the text of `which` (VdRunpolicy::Expression); "" for its default.
  void set(int which, const std::string& text);
  // The text as configured ("" unset).
  const std::string& text(int which) const { return texts_[which]; }
  // The expression's value with names looked up in `first`, then `second`
  // (either may be null); its default when unset, bad or not evaluable.
  bool value(int which, const vd::ExprContext* first, const vd::ExprContext* second) const;
  static bool defaultValue(int which) { return which == VdRunpolicy::kStart || which == VdRunpolicy::kContinue; }

 private:
  std::string texts_[kCount];
  std::shared_ptr<EXPR> exprs_[kCount];
};

// The configuration key of `which`: "START", "SUSPEND", ...
const char* policyKey(int which);

// What the state text is made of.
struct MachineStateInputs {
  bool flushing = false;     // 47 and not resumed
  bool suspended = false;    // 48 and not resumed
  bool drained = false;      // 45, -d, or flushing
  bool startFalse = false;   // START is false in the machine's context
  bool startersFull = false; // every starter slot is in use
  int running = 0;           // steps with a starter
};

// The first that applies: "Flush" (flushing with steps left), "Suspend",
// "Drain", "Busy" (START false or every starter in use), "Running",
// "Idle".
const char* machineStateText(const MachineStateInputs& in);

}  // namespace startd

#endif
