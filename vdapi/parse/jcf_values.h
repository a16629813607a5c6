// The value forms of job command file keywords: each check takes the
// value text and gives the value, or false with a reason worded for the
// user (what is wrong with the value, not where: the caller names the file
// and line).
#ifndef VDAPI_PARSE_JCF_VALUES_H
#define VDAPI_PARSE_JCF_VALUES_H

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace vd {

// "yes" or "no", any case.
bool parseYesNo(const char* text, bool* yes, std::string& why);

// A decimal integer (optional sign) within [min, max].
bool parseInteger(const char* text, long long min, long long max, long long* value, std::string& why);

// A byte count: an integer and an optional unit b, w, kb, kw, mb, mw, gb,
// gw, tb, tw, pb, pw, eb, ew (any case; a word is 4 bytes, k is 1024);
// without a unit the integer counts `defaultUnit` bytes. "unlimited" is -1.
bool parseBytes(const char* text, long long defaultUnit, long long* bytes, std::string& why);

// A time in seconds: "[[hh:]mm:]ss" or a number of seconds; "unlimited"
// is -1.
bool parseSeconds(const char* text, long long* seconds, std::string& why);

// "hard[,soft]" of byte counts (`defaultUnit` as parseBytes) or, with
// `time`, of times. The soft value defaults to the hard one and may not
// exceed it.
bool parseLimitPair(const char* text, bool time, long long defaultUnit, long long* hard, long long* soft,
                    std::string& why);

// "mm/dd/yyyy hh:mm[:ss]" in either order, or one of the two alone (a date
// alone means its midnight, a time alone today); a two-digit year is
// 2000-2068 or 1969-1999. Local time.
bool parseStartDate(const char* text, time_t now, time_t* when, std::string& why);

// "min[,max]" or ",max", each at least 1, min not above max. Absent parts
// give -1.
bool parseNodeRange(const char* text, int* min, int* max, std::string& why);

// "{(id,...) (...)}": the ids are 0 to n-1, each once. Gives the number
// of groups and of ids.
bool checkTaskGeometry(const char* text, int* groups, int* ids, std::string& why);

// One network requirement: "type[,usage][,mode][,level][,instances=N]
// [,rcxtblocks=N]"; empty positions are skipped.
struct NetworkValue {
  std::string type;
  int sharing = 0;    // AdapterReq::Sharing
  int subsystem = 0;  // AdapterReq::Subsystem
  int level = 1;      // AdapterReq::CommLevel
  int instances = 1;  // kInstancesMax for "max"
  int rcxtBlocks = 0;
};
// "instances = max": as many instances as the machine offers.
constexpr int kInstancesMax = 0x7fffffff;
bool parseNetwork(const char* text, NetworkValue* out, std::string& why);

// "Name(value) Name(value) ..." with consumable resource names; the
// memory resources take a unit (MB by default) and are given in MB.
bool parseResources(const char* text, std::vector<std::pair<std::string, unsigned long long>>* out, std::string& why);

// A step name: letters, digits, "_" and ".", not all digits.
bool checkStepName(const char* text, std::string& why);

// A dependency: terms "name op value" (op == != < > <= >=, value an exit
// code or CC_NOTRUN or CC_REMOVED) joined by && and ||, with parentheses.
// Gives the step names it refers to.
bool checkDependency(const char* text, std::vector<std::string>* names, std::string& why);

// The environment value: ";"-separated COPY_ALL, NAME=value, $NAME and
// !NAME, applied in order to `env` ("NAME=value" entries) with `inherited`
// as the submitting environment.
bool applyEnvironment(const char* text, char** inherited, std::vector<std::string>* env, std::string& why);

// Splits at blanks; empty words vanish.
std::vector<std::string> splitWords(const char* text);

}  // namespace vd

#endif
