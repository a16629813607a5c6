/*
 * Splits typed job, step and reservation ids into host and numbers, and shortens reservation ids
 * for narrow columns. Parsing works from the right on pointer ranges into the caller's text,
 * because the numbers come last and the host may itself hold dots. Each typed part is checked
 * before the host is completed, and results are stored only after all checks. The two global
 * parsing functions pass this machine's full name and the resolver-backed completion as hooks to
 * the vd:: versions, which hold the rules.
 */
#include "vdapi/base/ids.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "vdapi/base/hosts.h"
#include "vdapi/base/text.h"

namespace {

// A number part: digits only, at most INT_MAX. -1 when not.
int readNumber(const char* begin, const char* end) {
  if (begin == end) return -1;
  long long v = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
    // Testing after each digit keeps v far from 64-bit overflow however long the text is:
    // "2147483648" fails on its last digit.
    if (v > INT_MAX) return -1;
  }
  return static_cast<int>(v);
}

bool isNumber(const char* begin, const char* end) { return readNumber(begin, end) >= 0; }

// Security: ids travel into requests, logs and file names, so a host part
// holds only the characters of host names, with no empty label.
bool isHostText(const char* begin, const char* end) {
  if (begin == end || *begin == '.' || end[-1] == '.') return false;
  for (const char* p = begin; p < end; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    // Reading p[1] stays inside the range, since a final dot was refused above.
    if (!ok || (c == '.' && p[1] == '.')) return false;
  }
  return true;
}

// The host for an id: the typed one completed, or the default.
string hostFor(const char* begin, const char* end, const char* defaultHost, string& (*complete)(string&)) {
  // The default host is used as it stands; only a typed one goes through `complete`.
  if (begin == end) return string(defaultHost);
  string host(begin, static_cast<int>(end - begin));
  if (complete) complete(host);
  return host;
}

const char* lastDotBefore(const char* begin, const char* end) {
  for (const char* p = end; p > begin; --p) {
    if (p[-1] == '.') return p - 1;
  }
  return nullptr;
}

}  // namespace

int vd::parseProcId(const char* text, const char* defaultHost, string& (*complete)(string&), PROC_ID* id) {
  if (!text || !*text || !id) return 0;
  const char* end = text + strlen(text);
  const char* hostEnd = text;  // the host is [text, hostEnd)
  const char* jobBegin = text;
  const char* jobEnd = end;
  const char* stepBegin = nullptr;
  const char* last = lastDotBefore(text, end);
  if (last) {
    if (!isNumber(last + 1, end)) return 0;
    const char* prev = lastDotBefore(text, last);
    const char* middle = prev ? prev + 1 : text;
    // Two trailing numbers always mean job and step: "node1.12.0" is host "node1", job 12, step 0,
    // while "node1.example.12" has a non-numeric middle and is host "node1.example", job 12.
    if (isNumber(middle, last)) {  // job.step with what is before as host
      hostEnd = prev ? prev : text;
      jobBegin = middle;
      jobEnd = last;
      stepBegin = last + 1;
    } else {  // host.job
      if (last == text) return 0;  // ".job"
      hostEnd = last;
      jobBegin = last + 1;
    }
    // An empty host range means "no host typed", so without this test ".12.0" would silently get
    // the default host.
    if (prev && hostEnd == prev && hostEnd == text) return 0;  // ".job.step"
  }
  int job = readNumber(jobBegin, jobEnd);
  int step = stepBegin ? readNumber(stepBegin, end) : -1;
  // A job of 0 is refused along with readNumber's -1; step 0 is valid.
  if (job < 1 || (stepBegin && step < 0)) return 0;
  if (hostEnd != text && !isHostText(text, hostEnd)) return 0;
  string host = hostFor(text, hostEnd, defaultHost, complete);
  if (host.empty()) return 0;
  id->cluster = job;
  id->proc = step;
  id->host = strdupx(host.c_str());
  return 1;
}

int ConvertToProcId(const char* text, PROC_ID* id) {
  return vd::parseProcId(text, vd::localFullHostName().c_str(), formFullHostname, id);
}

int vd::completeRid(string& rid, const char* defaultHost, string& (*complete)(string&)) {
  const char* text = rid.c_str();
  const char* end = text + rid.length();
  // Drops an optional ".r", so "node1.12.r" and "node1.12" read the same.
  if (end - text >= 2 && end[-1] == 'r' && end[-2] == '.') end -= 2;
  const char* dot = lastDotBefore(text, end);
  const char* numBegin = dot ? dot + 1 : text;
  int number = readNumber(numBegin, end);
  if (number < 1) return -1;
  if (dot && !isHostText(text, dot)) return -1;
  string host = hostFor(text, dot ? dot : text, defaultHost, complete);
  if (host.empty()) return -1;
  // `text`, `end` and `dot` point into rid's own characters, so rid is assigned last.
  rid = string::format("%s.%d.r", host.c_str(), number);
  return 0;
}

int formFullRid(string& rid) { return vd::completeRid(rid, vd::localFullHostName().c_str(), formFullHostname); }

char* trunc_reservation_id(char* id, int width) {
  if (!id || width < 1) return id;
  size_t len = strlen(id);
  size_t w = static_cast<size_t>(width);
  if (len <= w) return id;
  // The ".N.r" tail, when the id has that form.
  const char* suffix = nullptr;
  if (len >= 4 && id[len - 1] == 'r' && id[len - 2] == '.') {
    const char* dot = lastDotBefore(id, id + len - 2);
    if (dot && dot > id && isNumber(dot + 1, id + len - 2)) suffix = dot;
  }
  // "node1.example.com.12.r" at width 10 becomes "node1.12.r"; at width 8 the host is cut too,
  // giving "no-.12.r"; at width 6 the tail no longer fits and the result is "node1-".
  if (suffix) {
    size_t hostLen = static_cast<size_t>(suffix - id);
    size_t suffixLen = len - hostLen;
    char* hostDot = static_cast<char*>(memchr(id, '.', hostLen));
    if (hostDot) {
      memmove(hostDot, suffix, suffixLen + 1);
      hostLen = static_cast<size_t>(hostDot - id);
      len = hostLen + suffixLen;
      if (len <= w) return id;
    }
    // Keep at least one character of the host before its "-".
    if (w >= suffixLen + 2) {
      size_t keep = w - suffixLen;
      // The id is still longer than w, so keep is below hostLen and the tail moves left over
      // itself, terminator included; hence memmove.
      memmove(id + keep, id + hostLen, suffixLen + 1);
      id[keep - 1] = '-';
      return id;
    }
  }
  id[w - 1] = '-';
  id[w] = '\0';
  return id;
}
