// A step's dependency on earlier steps of its job: terms "step op value"
// joined by && and ||, with parentheses; op ==, !=, <, >, <=, >=; value an
// exit code, CC_NOTRUN or CC_REMOVED. A term is known once its step is
// final: a Completed step's value is its completion code, a Removed one's
// CC_REMOVED, a Not Run one's CC_NOTRUN.
#ifndef NEGOTIATOR_DEPENDENCY_H
#define NEGOTIATOR_DEPENDENCY_H

#include <functional>
#include <string>

namespace cm {

enum class Dependency { kMet, kWaiting, kNever, kBad };

// `value(name, &v)`: false while the named step is not final (or does not
// exist), else its value in v.
Dependency judgeDependency(const std::string& text, const std::function<bool(const std::string&, long long*)>& value);

// The values a term compares with for a step that ended without running.
constexpr long long kCcRemoved = -1000001;
constexpr long long kCcNotRun = -1000002;

}  // namespace cm

#endif
