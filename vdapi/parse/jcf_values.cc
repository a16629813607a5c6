#include "vdapi/parse/jcf_values.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <set>

#include "vdapi/parse/resource_name.h"

namespace vd {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Digits only, no sign; false on overflow or no digits.
bool digitsValue(const std::string& s, long long* v) {
  if (s.empty()) return false;
  long long r = 0;
  for (char c : s) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    if (r > (LLONG_MAX - (c - '0')) / 10) return false;
    r = r * 10 + (c - '0');
  }
  *v = r;
  return true;
}

bool unitFactor(const std::string& unit, long long* factor) {
  static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
  std::string u;
  for (char c : unit) u += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  bool words = false;
  if (!u.empty() && u.back() == 'w') {
    words = true;
    u.back() = 'b';
  }
  for (int i = 0; i < 7; ++i) {
    if (u == kUnits[i]) {
      long long base = 1LL << (10 * i);
      if (words && base > LLONG_MAX / 4) return false;
      *factor = base * (words ? 4 : 1);
      return true;
    }
  }
  return false;
}

std::vector<std::string> splitAt(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> splitWords(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (isBlank(*p)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool parseYesNo(const char* text, bool* yes, std::string& why) {
  if (strcasecmp(text, "yes") == 0) {
    *yes = true;
    return true;
  }
  if (strcasecmp(text, "no") == 0) {
    *yes = false;
    return true;
  }
  why = "it must be yes or no";
  return false;
}

bool parseInteger(const char* text, long long min, long long max, long long* value, std::string& why) {
  std::string s = trim(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  long long v = 0;
  if (!digitsValue(s, &v)) {
    why = "it must be a whole number";
    return false;
  }
  if (neg) v = -v;
  if (v < min || v > max) {
    why = "it must be between " + std::to_string(min) + " and " + std::to_string(max);
    return false;
  }
  *value = v;
  return true;
}

bool parseBytes(const char* text, long long defaultUnit, long long* bytes, std::string& why) {
  std::string s = trim(text);
  if (strcasecmp(s.c_str(), "unlimited") == 0) {
    *bytes = -1;
    return true;
  }
  size_t i = 0;
  while (i < s.size() && isdigit(static_cast<unsigned char>(s[i]))) ++i;
  long long n = 0;
  if (!digitsValue(s.substr(0, i), &n)) {
    why = "it must be a whole number with an optional unit (b, kb, mb, gb, ...) or unlimited";
    return false;
  }
  std::string unit = trim(s.substr(i));
  long long factor = defaultUnit;
  if (!unit.empty() && !unitFactor(unit, &factor)) {
    why = "\"" + unit + "\" is not a unit (b, w, kb, kw, mb, mw, gb, gw, tb, tw, pb, pw, eb, ew)";
    return false;
  }
  if (factor > 0 && n > LLONG_MAX / factor) {
    why = "it is too large";
    return false;
  }
  *bytes = n * factor;
  return true;
}

bool parseSeconds(const char* text, long long* seconds, std::string& why) {
  std::string s = trim(text);
  if (strcasecmp(s.c_str(), "unlimited") == 0) {
    *seconds = -1;
    return true;
  }
  std::vector<std::string> parts = splitAt(s, ':');
  if (parts.size() > 3) {
    why = "a time is [[hh:]mm:]ss or a number of seconds";
    return false;
  }
  long long total = 0;
  for (size_t k = 0; k < parts.size(); ++k) {
    long long v = 0;
    if (!digitsValue(parts[k], &v) || (k > 0 && v > 59)) {
      why = "a time is [[hh:]mm:]ss or a number of seconds";
      return false;
    }
    if (total > (LLONG_MAX - v) / 60) {
      why = "it is too large";
      return false;
    }
    total = total * 60 + v;
  }
  *seconds = total;
  return true;
}

bool parseLimitPair(const char* text, bool time, long long defaultUnit, long long* hard, long long* soft,
                    std::string& why) {
  std::vector<std::string> parts = splitAt(text, ',');
  if (parts.size() > 2 || trim(parts[0]).empty()) {
    why = "a limit is hard[,soft]";
    return false;
  }
  long long h = 0;
  long long s = 0;
  auto one = [&](const std::string& p, long long* v) {
    return time ? parseSeconds(p.c_str(), v, why) : parseBytes(p.c_str(), defaultUnit, v, why);
  };
  if (!one(parts[0], &h)) return false;
  s = h;
  if (parts.size() == 2 && !trim(parts[1]).empty() && !one(parts[1], &s)) return false;
  if (h != -1 && (s == -1 || s > h)) {
    why = "the soft limit is above the hard limit";
    return false;
  }
  *hard = h;
  *soft = s;
  return true;
}

bool parseStartDate(const char* text, time_t now, time_t* when, std::string& why) {
  std::vector<std::string> words = splitWords(text);
  std::string date;
  std::string clock;
  bool ok = !words.empty() && words.size() <= 2;
  for (const std::string& w : words) {
    std::string& slot = w.find('/') != std::string::npos ? date : clock;
    if (!slot.empty()) ok = false;
    slot = w;
  }
  why = "a start date is \"mm/dd/yyyy hh:mm:ss\" (or a date or a time alone)";
  if (!ok) return false;
  struct tm tm;
  localtime_r(&now, &tm);
  tm.tm_isdst = -1;
  if (!date.empty()) {
    std::vector<std::string> d = splitAt(date, '/');
    long long m = 0, day = 0, y = tm.tm_year + 1900;
    if (d.size() < 2 || d.size() > 3 || !digitsValue(d[0], &m) || !digitsValue(d[1], &day)) return false;
    if (d.size() == 3) {
      if (!digitsValue(d[2], &y) || (d[2].size() != 2 && d[2].size() != 4)) return false;
      if (d[2].size() == 2) y += y <= 68 ? 2000 : 1900;
    }
    if (m < 1 || m > 12 || day < 1 || day > 31 || y < 1970 || y > 9999) return false;
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m - 1);
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  }
  if (!clock.empty()) {
    std::vector<std::string> c = splitAt(clock, ':');
    long long h = 0, mi = 0, se = 0;
    if (c.size() < 2 || c.size() > 3 || !digitsValue(c[0], &h) || !digitsValue(c[1], &mi)) return false;
    if (c.size() == 3 && !digitsValue(c[2], &se)) return false;
    if (h > 23 || mi > 59 || se > 59) return false;
    tm.tm_hour = static_cast<int>(h);
    tm.tm_min = static_cast<int>(mi);
    tm.tm_sec = static_cast<int>(se);
  }
  int want_mday = tm.tm_mday;
  int want_mon = tm.tm_mon;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1) || tm.tm_mday != want_mday || tm.tm_mon != want_mon) {
    why = "there is no such date";
    return false;
  }
  *when = t;
  return true;
}

bool parseNodeRange(const char* text, int* min, int* max, std::string& why) {
  std::vector<std::string> parts = splitAt(text, ',');
  why = "node is min[,max] or ,max with whole numbers from 1";
  if (parts.size() > 2) return false;
  long long lo = -1;
  long long hi = -1;
  std::string a = trim(parts[0]);
  std::string b = parts.size() == 2 ? trim(parts[1]) : std::string();
  if (a.empty() && b.empty()) return false;
  if (!a.empty() && (!digitsValue(a, &lo) || lo < 1 || lo > INT_MAX)) return false;
  if (!b.empty() && (!digitsValue(b, &hi) || hi < 1 || hi > INT_MAX)) return false;
  if (lo != -1 && hi != -1 && lo > hi) {
    why = "the minimum is above the maximum";
    return false;
  }
  *min = static_cast<int>(lo);
  *max = static_cast<int>(hi);
  return true;
}

bool checkTaskGeometry(const char* text, int* groups, int* ids, std::string& why) {
  std::string s = trim(text);
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') {
    why = "a task geometry is {(id,...) (id,...)}";
    return false;
  }
  std::string inner = s.substr(1, s.size() - 2);
  std::vector<long long> seen;
  int g = 0;
  size_t i = 0;
  for (;;) {
    while (i < inner.size() && isBlank(inner[i])) ++i;
    if (i == inner.size()) break;
    if (inner[i] != '(') {
      why = "only groups in parentheses may stand between the braces";
      return false;
    }
    size_t close = inner.find(')', i);
    if (close == std::string::npos) {
      why = "a \"(\" has no \")\"";
      return false;
    }
    std::string body = inner.substr(i + 1, close - i - 1);
    if (body.find('(') != std::string::npos) {
      why = "parentheses cannot be nested";
      return false;
    }
    for (const std::string& id : splitAt(body, ',')) {
      long long v = 0;
      if (!digitsValue(trim(id), &v) || v > INT_MAX) {
        why = "a task id must be an unsigned integer";
        return false;
      }
      seen.push_back(v);
    }
    ++g;
    i = close + 1;
  }
  if (g == 0) {
    why = "no task ids are given";
    return false;
  }
  std::set<long long> unique(seen.begin(), seen.end());
  if (unique.size() != seen.size()) {
    why = "a task id is given twice";
    return false;
  }
  if (*unique.rbegin() != static_cast<long long>(seen.size()) - 1) {
    why = "the task ids must be 0 to " + std::to_string(seen.size() - 1);
    return false;
  }
  *groups = g;
  *ids = static_cast<int>(seen.size());
  return true;
}

bool parseNetwork(const char* text, NetworkValue* out, std::string& why) {
  std::vector<std::string> items = splitAt(text, ',');
  NetworkValue v;
  v.type = trim(items[0]);
  if (v.type.empty()) {
    why = "the adapter or network type comes first";
    return false;
  }
  for (size_t k = 1; k < items.size(); ++k) {
    std::string item = trim(items[k]);
    if (item.empty()) continue;
    const char* it = item.c_str();
    if (strcasecmp(it, "shared") == 0) {
      v.sharing = 0;
    } else if (strcasecmp(it, "not_shared") == 0) {
      v.sharing = 2;
    } else if (strcasecmp(it, "ip") == 0) {
      v.subsystem = 0;
    } else if (strcasecmp(it, "us") == 0) {
      v.subsystem = 1;
    } else if (strcasecmp(it, "low") == 0) {
      v.level = 0;
    } else if (strcasecmp(it, "average") == 0) {
      v.level = 1;
    } else if (strcasecmp(it, "high") == 0) {
      v.level = 2;
    } else if (strncasecmp(it, "instances", 9) == 0 || strncasecmp(it, "rcxtblocks", 10) == 0) {
      bool inst = strncasecmp(it, "instances", 9) == 0;
      std::string rest = trim(item.substr(inst ? 9 : 10));
      if (rest.empty() || rest[0] != '=') {
        why = "\"" + item + "\" needs \"=\" and a number";
        return false;
      }
      rest = trim(rest.substr(1));
      long long n = 0;
      if (inst && strcasecmp(rest.c_str(), "max") == 0) {
        v.instances = kInstancesMax;
      } else if (!digitsValue(rest, &n) || n < (inst ? 1 : 0) || n > INT_MAX) {
        why = inst ? "instances must be max or a whole number from 1" : "rcxtblocks must be a whole number";
        return false;
      } else if (inst) {
        v.instances = static_cast<int>(n);
      } else {
        v.rcxtBlocks = static_cast<int>(n);
      }
    } else {
      why = "\"" + item +
            "\" is not a usage (shared, not_shared), mode (IP, US), level (low, average, high), "
            "instances=N or rcxtblocks=N";
      return false;
    }
  }
  *out = v;
  return true;
}

bool parseResources(const char* text, std::vector<std::pair<std::string, unsigned long long>>* out, std::string& why) {
  std::vector<std::pair<std::string, unsigned long long>> got;
  const char* p = text;
  for (;;) {
    while (isBlank(*p)) ++p;
    if (*p == '\0') break;
    const char* name = p;
    while (*p && *p != '(' && !isBlank(*p)) ++p;
    std::string n(name, static_cast<size_t>(p - name));
    if (!IsAValidConsumableResourceName(n.c_str())) {
      why = "\"" + n + "\" is not a valid consumable resource name";
      return false;
    }
    while (isBlank(*p)) ++p;
    if (*p != '(') {
      why = "the resource " + n + " has no value in parentheses";
      return false;
    }
    const char* close = strchr(p, ')');
    if (close == nullptr) {
      why = "the value of the resource " + n + " is not followed by \")\"";
      return false;
    }
    std::string value(p + 1, static_cast<size_t>(close - p - 1));
    bool memory =
        strcasecmp(n.c_str(), "ConsumableMemory") == 0 || strcasecmp(n.c_str(), "ConsumableVirtualMemory") == 0;
    long long amount = 0;
    std::string inner;
    if (memory) {
      long long bytes = 0;
      if (!parseBytes(value.c_str(), 1024 * 1024, &bytes, inner) || bytes < 0) {
        why = "the resource " + n + " does not have a valid value: " + (inner.empty() ? "unlimited" : inner);
        return false;
      }
      amount = (bytes + 1024 * 1024 - 1) / (1024 * 1024);
    } else if (!parseInteger(value.c_str(), 0, LLONG_MAX, &amount, inner)) {
      why = "the resource " + n + " does not have a valid value: " + inner;
      return false;
    }
    for (auto& g : got) {
      if (strcasecmp(g.first.c_str(), n.c_str()) == 0) {
        why = "the resource " + n + " is given twice";
        return false;
      }
    }
    got.emplace_back(n, static_cast<unsigned long long>(amount));
    p = close + 1;
  }
  *out = got;
  return true;
}

bool checkStepName(const char* text, std::string& why) {
  bool digits = true;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '_' && c != '.') {
      why = "a step name holds only letters, digits, \"_\" and \".\"";
      return false;
    }
    if (!isdigit(c)) digits = false;
  }
  if (*text == '\0' || digits) {
    why = "a step name may not be all digits";
    return false;
  }
  return true;
}

bool checkDependency(const char* text, std::vector<std::string>* names, std::string& why) {
  // Tokens: ( ) && || names, operators, values. A small state machine: a
  // term is name op value; terms are joined by && or ||.
  enum Expect { kTerm, kOp, kValue, kJoin } expect = kTerm;
  int depth = 0;
  const char* p = text;
  names->clear();
  why = "a dependency is terms \"step op value\" joined by && or ||";
  while (true) {
    while (isBlank(*p)) ++p;
    if (*p == '\0') break;
    if (expect == kTerm && *p == '(') {
      ++depth;
      ++p;
      continue;
    }
    if (expect == kJoin && *p == ')') {
      if (--depth < 0) return false;
      ++p;
      continue;
    }
    if (expect == kJoin) {
      if ((p[0] == '&' && p[1] == '&') || (p[0] == '|' && p[1] == '|')) {
        p += 2;
        expect = kTerm;
        continue;
      }
      return false;
    }
    if (expect == kOp) {
      static const char* const kOps[] = {"==", "!=", "<=", ">=", "<", ">"};
      bool found = false;
      for (const char* op : kOps) {
        size_t n = strlen(op);
        if (strncmp(p, op, n) == 0) {
          p += n;
          found = true;
          break;
        }
      }
      if (!found) return false;
      expect = kValue;
      continue;
    }
    const char* start = p;
    while (*p && (isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '.' ||
                  (expect == kValue && *p == '-' && p == start)))
      ++p;
    std::string word(start, static_cast<size_t>(p - start));
    if (word.empty()) return false;
    if (expect == kTerm) {
      names->push_back(word);
      expect = kOp;
    } else {
      long long v = 0;
      std::string ignored;
      if (word != "CC_NOTRUN" && word != "CC_REMOVED" && !parseInteger(word.c_str(), -255, 255, &v, ignored)) {
        why = "\"" + word + "\" is not an exit code, CC_NOTRUN or CC_REMOVED";
        return false;
      }
      expect = kJoin;
    }
  }
  if (expect != kJoin || depth != 0) return false;
  why.clear();
  return true;
}

bool applyEnvironment(const char* text, char** inherited, std::vector<std::string>* env, std::string& why) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto put = [&](const std::string& entry) {
    std::string n = nameOf(entry);
    for (std::string& e : *env) {
      if (nameOf(e) == n) {
        e = entry;
        return;
      }
    }
    env->push_back(entry);
  };
  auto validName = [](const std::string& n) {
    if (n.empty() || isdigit(static_cast<unsigned char>(n[0]))) return false;
    for (char c : n) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    return true;
  };
  for (const std::string& raw : splitAt(text, ';')) {
    std::string item = trim(raw);
    if (item.empty()) continue;
    if (strcasecmp(item.c_str(), "COPY_ALL") == 0) {
      for (char** e = inherited; e && *e; ++e) {
        if (strchr(*e, '=') != nullptr) put(*e);
      }
    } else if (item[0] == '$' || item[0] == '!') {
      std::string n = trim(item.substr(1));
      if (!validName(n)) {
        why = "\"" + item + "\" does not name a variable";
        return false;
      }
      if (item[0] == '!') {
        for (size_t k = 0; k < env->size(); ++k) {
          if (nameOf((*env)[k]) == n) {
            env->erase(env->begin() + static_cast<long>(k));
            break;
          }
        }
      } else {
        for (char** e = inherited; e && *e; ++e) {
          if (strncmp(*e, n.c_str(), n.size()) == 0 && (*e)[n.size()] == '=') put(*e);
        }
      }
    } else {
      size_t eq = item.find('=');
      std::string n = eq == std::string::npos ? std::string() : trim(item.substr(0, eq));
      if (!validName(n)) {
        why = "\"" + item + "\" is not COPY_ALL, NAME=value, $NAME or !NAME";
        return false;
      }
      put(n + "=" + trim(item.substr(eq + 1)));
    }
  }
  return true;
}

}  // namespace vd
