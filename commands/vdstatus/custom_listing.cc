/*
 * Turns machine records into lines made of the columns a user picked, either padded into a table
 * or raw and joined by "!". CheckUserFormat translates each column word into a code, and the
 * resulting array of codes drives all later output. Set_F_FORMAT_Flags has to see the records
 * before the first padded line is built, because headings and values both take their widths from
 * the shared F_FORMAT flags. The line builders return strings; the two Display functions check
 * their pointers and print the result.
 */
#include "commands/vdstatus/custom_listing.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <climits>

#include "commands/support/exit_status.h"
#include "commands/vdstatus/fixed_listings.h"
#include "commands/vdstatus/vdstatus_state.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/dprintf.h"

namespace vdstatus {

namespace {

// The values are distinct bits, but the code here compares them whole and keeps one per array
// element; they are not combined into a mask.
enum Code : int {
  kName = 0x1,
  kScheddAvail = 0x2,
  kStartdAvail = 0x4,
  kScheddState = 0x8,
  kStartdState = 0x10,
  kInQueue = 0x20,
  kActive = 0x40,
  kRunning = 0x80,
  kLoad = 0x100,
  kIdle = 0x200,
  kOpsys = 0x400,
  kArch = 0x800,
  kVirtualMemory = 0x2000,
  kMemory = 0x4000,
  kDisk = 0x8000,
  kMaxStarters = 0x10000,
  kCpus = 0x20000,
  kCustomMetric = 0x40000,
  kCluster = 0x80000,
};

struct Category {
  const char* word;
  int code;
};

// In the order a word is looked up: "d" before "m".
const Category kCategories[] = {
    {"n", kName},
    {"sca", kScheddAvail},
    {"sta", kStartdAvail},
    {"scs", kScheddState},
    {"sts", kStartdState},
    {"inq", kInQueue},
    {"act", kActive},
    {"r", kRunning},
    {"l", kLoad},
    {"i", kIdle},
    {"o", kOpsys},
    {"a", kArch},
    {"v", kVirtualMemory},
    {"d", kDisk},
    {"m", kMemory},
    {"mt", kMaxStarters},
    {"cpu", kCpus},
    {"cm", kCustomMetric},
    {"X", kCluster},
};

// The catalogued header text of `code`; each number is written out so that
// the build collects its default.
const char* headerText(int code) {
  switch (code) {
    case kName: return vd::catalogText(catd, 15, 56, "Name");
    case kScheddAvail: return vd::catalogText(catd, 15, 57, "ScA");
    case kStartdAvail: return vd::catalogText(catd, 15, 58, "StA");
    case kScheddState: return vd::catalogText(catd, 15, 59, "Schedd");
    case kStartdState: return vd::catalogText(catd, 15, 60, "Startd");
    case kInQueue: return vd::catalogText(catd, 15, 61, "InQ");
    case kActive: return vd::catalogText(catd, 15, 62, "Act");
    case kRunning: return vd::catalogText(catd, 15, 63, "Run");
    case kLoad: return vd::catalogText(catd, 15, 64, "LdAvg");
    case kIdle: return vd::catalogText(catd, 15, 65, "Idle");
    case kOpsys: return vd::catalogText(catd, 15, 66, "OpSys");
    case kArch: return vd::catalogText(catd, 15, 67, "Arch");
    case kVirtualMemory: return vd::catalogText(catd, 15, 68, "FreeVMemory");
    case kMemory: return vd::catalogText(catd, 15, 69, "Memory");
    case kDisk: return vd::catalogText(catd, 15, 70, "FreeDisk");
    case kMaxStarters: return vd::catalogText(catd, 15, 71, "MaxT");
    case kCpus: return vd::catalogText(catd, 15, 72, "Cpus");
    case kCustomMetric: return vd::catalogText(catd, 15, 73, "CustMetric");
    case kCluster: return vd::catalogText(catd, 15, 149, "ClusterName");
    default: return nullptr;
  }
}

// The attribute lets the compiler check the arguments against a literal format.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Results longer than 511 characters are cut by vsnprintf. Raw names and states do not pass
  // through here and keep their full length.
  char buffer[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  return buffer;
}

// Shared by header and value, so that a heading and the figures below it agree on 20 or 12
// columns.
bool memoryIsWide(int code) {
  return (code == kVirtualMemory && F_FORMAT_virt_mem_64) || (code == kMemory && F_FORMAT_real_mem_64) ||
         (code == kDisk && F_FORMAT_exe_disk_64);
}

// Each width must match the one in value for the same code. The precision also cuts the text, so a
// long catalogue text cannot push later columns out of line.
std::string header(int code) {
  const char* text = headerText(code);
  if (text == nullptr) return "";
  switch (code) {
    case kName: return format("%-25.25s", text);
    case kScheddAvail:
    case kStartdAvail: return format("%-4.4s", text);
    case kScheddState:
    case kStartdState:
    case kOpsys:
    case kArch: return format("%-8.8s", text);
    case kInQueue:
    case kActive:
    case kRunning: return format("%-7.7s", text);
    case kLoad: return format(F_FORMAT_load_avg_large ? "%-11.11s" : "%-7.7s", text);
    case kIdle:
    case kMaxStarters:
    case kCpus: return format("%-5.5s", text);
    case kVirtualMemory:
    case kMemory:
    case kDisk: return format(memoryIsWide(code) ? "%-20.20s" : "%-12.12s", text);
    default: return format("%-12.12s", text);
  }
}

// Any code other than the first two yields the disk figure, so call it only for the three memory
// and disk codes.
long long memoryOf(const MACH_STATUS_SHORT& r, int code) {
  return code == kVirtualMemory ? r.virtual_memory : code == kMemory ? r.memory : r.disk;
}

// Gives one padded cell. Numbers are bounded to suit the column: 999999 has six digits and leaves
// a blank in a width of 7, and 9999 does the same in a width of 5.
std::string value(int code, const MACH_STATUS_SHORT& r) {
  switch (code) {
    case kName: return format("%-25.25s", r.name.c_str());
    case kScheddAvail: return format("%-4d", r.schedd_avail);
    case kStartdAvail: return format("%-4d", r.startd_avail);
    case kScheddState: return format("%-8.8s", ShortenState(r.schedd_state.c_str()));
    case kStartdState: return format("%-8.8s", ShortenState(r.startd_state.c_str()));
    case kInQueue: return format("%-7d", p_imax(r.in_queue, 999999));
    case kActive: return format("%-7d", p_imax(r.active, 999999));
    case kRunning: return format("%-7d", p_imax(r.running, 999999));
    case kLoad:
      if (!F_FORMAT_load_avg_large) return format("%-7.2f", r.load_avg);
      // In the wide column 12345.678 is shown as 1.23e+04, while -2000.5 stays -2000.50, which
      // fits in 11 columns.
      return format(r.load_avg > 999.99 ? "%-11.2e" : "%-11.2f", r.load_avg);
    case kIdle: return format("%-5d", p_imax(r.keyboard_idle, 9999));
    case kOpsys: return format("%-8.8s", r.opsys.c_str());
    case kArch: return format("%-8.8s", r.arch.c_str());
    case kVirtualMemory:
    case kMemory:
    case kDisk: {
      long long v = memoryOf(r, code);
      if (memoryIsWide(code)) return format("%-20lld", z_imax64(v, LLONG_MAX));
      // The narrow column shows the low 32 bits, as a 32-bit count would.
      return format("%-12d", z_imax(static_cast<int>(v), INT_MAX));
    }
    // Every negative count is shown as -1, so -5 becomes -1 here; the raw form keeps -5.
    case kMaxStarters: return format("%-5d", r.max_starters < 0 ? -1 : p_imax(r.max_starters, 9999));
    case kCpus: return format("%-5d", r.cpus < 0 ? -1 : p_imax(r.cpus, 9999));
    case kCustomMetric: return format("%-12d", r.custom_metric);
    case kCluster: return format("%-12.12s", r.cluster_name.c_str());
    default: return "";
  }
}

// Gives the field without padding, bounds or shortened states, for output that is split again at
// the "!" signs. Only the load average is still rounded, to two decimals.
std::string raw(int code, const MACH_STATUS_SHORT& r) {
  switch (code) {
    case kName: return r.name;
    case kScheddAvail: return std::to_string(r.schedd_avail);
    case kStartdAvail: return std::to_string(r.startd_avail);
    case kScheddState: return r.schedd_state;
    case kStartdState: return r.startd_state;
    case kInQueue: return std::to_string(r.in_queue);
    case kActive: return std::to_string(r.active);
    case kRunning: return std::to_string(r.running);
    case kLoad: return format(r.load_avg > 999.99 ? "%.2e" : "%.2f", r.load_avg);
    case kIdle: return std::to_string(r.keyboard_idle);
    case kOpsys: return r.opsys;
    case kArch: return r.arch;
    case kVirtualMemory:
    case kMemory:
    case kDisk: return std::to_string(memoryOf(r, code));
    case kMaxStarters: return std::to_string(r.max_starters);
    case kCpus: return std::to_string(r.cpus);
    case kCustomMetric: return std::to_string(r.custom_metric);
    case kCluster: return r.cluster_name;
    default: return "";
  }
}

}  // namespace

// Returns 0 for a new column, -1 for an unknown word and -2 for one already among the first count
// codes. With -2, *code still holds the column's code. The match is exact and case-sensitive, and
// codes is only read, so adding the new code is left to the caller.
int CheckUserFormat(const char* word, const int* codes, int count, int* code) {
  for (const Category& c : kCategories) {
    if (strcmp(c.word, word) != 0) continue;
    *code = c.code;
    for (int i = 0; i < count; ++i)
      if (codes[i] == c.code) return -2;
    return 0;
  }
  *code = -1;
  return -1;
}

void Set_F_FORMAT_Flags(MACH_STATUS_SHORT** records, int count) {
  // A null first record ends the scan at once, whereas a null further on is merely skipped.
  if (count <= 0 || records == nullptr || records[0] == nullptr) return;
  for (int i = 0; i < count; ++i) {
    const MACH_STATUS_SHORT* r = records[i];
    if (r == nullptr) continue;
    // The flags are only set here, not cleared, and one record is enough to widen the column for
    // all: 2147483647 still fits the narrow form, 2147483648 does not.
    if (r->virtual_memory > INT_MAX) F_FORMAT_virt_mem_64 = 1;
    if (r->memory > INT_MAX) F_FORMAT_real_mem_64 = 1;
    if (r->disk > INT_MAX) F_FORMAT_exe_disk_64 = 1;
    if (r->load_avg > 999.99 || r->load_avg < -999.99) F_FORMAT_load_avg_large = 1;
  }
}

// A null record asks for the heading line. Cells are padded and joined by one blank, so a name
// column followed by a running column gives 25 + 1 + 7 = 33 characters.
std::string UserFormatLine(int* codes, int count, MACH_STATUS_SHORT* record) {
  std::string line;
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += " ";
    line += record == nullptr ? header(codes[i]) : value(codes[i], *record);
  }
  return line;
}

// Dereferences record without a test, so it must not be null; DisplayUser_R_Format checks that
// first.
std::string UserRawLine(int* codes, int count, MACH_STATUS_SHORT* record) {
  std::string line;
  for (int i = 0; i < count; ++i) line += raw(codes[i], *record) + "!";
  // Removes only the final separator. With name "a" and an empty cluster name the line goes from
  // "a!!" to "a!", so the empty last field can still be recognised.
  if (!line.empty() && line.back() == '!') line.pop_back();
  return line;
}

void DisplayUser_F_Format(int* codes, int count, MACH_STATUS_SHORT* record) {
  if (codes == nullptr) return;
  // The line is passed as an argument, not as the format, so a percent sign in a machine name is
  // printed as it stands.
  dprintfx(0x83, 15, 6, "%1$s\n", UserFormatLine(codes, count, record).c_str());
}

void DisplayUser_R_Format(int* codes, int count, MACH_STATUS_SHORT* record) {
  // Unlike the padded form, a null record prints nothing, since raw output has no heading line.
  if (codes == nullptr || record == nullptr) return;
  dprintfx(0x83, 15, 6, "%1$s\n", UserRawLine(codes, count, record).c_str());
}

}  // namespace vdstatus
