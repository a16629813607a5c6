/*
 * Sends a prepared class query, walks the classes it returns and prints each as a table row or,
 * when Verbose is set, as a block of lines. Fields are read one at a time, into holders that free
 * what the library delivered, and small helpers turn them into text. During the walk
 * noteConstraints files class names in three global lists, and the closing notes are made from
 * those lists. The lists must therefore be emptied before the walk and read after it. The query is
 * used up on every way out, so a caller needs a new one for each pass.
 */
#include "commands/vdclass/class_listing.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "commands/vdclass/class_state.h"
#include "vdapi/base/formats.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"

namespace vdclass {

namespace {

constexpr int kNls = 0x83;   // D_ALWAYS | D_NOHEADER | the catalogue flag
constexpr int kPlain = 0x3;  // D_ALWAYS | D_NOHEADER
constexpr long long kUnlimitedCpu = 2147483647LL;

// A text or a list vd_get_data delivered, freed when its holder goes (at
// the end of the class's listing).
struct Text {
  // Give each holder to one read only: a second read into the same `p` would lose the first text
  // without freeing it. That is why the loops below declare a new one per turn.
  char* p = nullptr;
  ~Text() { free(p); }
  const char* str() const { return p != nullptr ? p : ""; }
};

// Owns both the array and each string in it, and the array must end with a null. The test for null
// comes first because the walk reads through `p`.
struct List {
  char** p = nullptr;
  ~List() {
    if (p == nullptr) return;
    for (char** w = p; *w != nullptr; ++w) free(*w);
    free(p);
  }
};

// The results of the single reads are not checked: a field the object
// lacks keeps its empty or zero form.
int intOf(VD_element* c, VdDataCode code) {
  int v = 0;
  vd_get_data(c, code, &v);
  return v;
}

// The CPU, checkpoint and size limits are read through this, counts and flags through intOf. The
// variable's type has to suit the field the code names.
long long int64Of(VD_element* c, VdDataCode code) {
  long long v = 0;
  vd_get_data(c, code, &v);
  return v;
}

// The long listing prints its counts as text through this, so those catalogue messages take %s.
// Priority is the exception and goes as %d.
std::string decimal(long long v) { return std::to_string(v); }

// The order of the tests decides the edges: -1 is "undefined", 0 and 2147483646 are formatted as
// times, and 2147483647 is already "unlimited".
std::string cpuText(long long seconds) {
  if (seconds < 0) return "undefined";
  if (seconds >= kUnlimitedCpu) return "unlimited";
  return AbbreviatedTimeFormat(seconds).c_str();
}

// Keeps the figure within the five-character column: 9999 prints as it is, and 10000 becomes
// "9999+", which fills the column exactly.
std::string slotsText(int slots) {
  if (slots < 0) slots = 0;
  if (slots > 9999) return "9999+";
  return std::to_string(slots);
}

// `text` cut to `room` characters; a longer one shows room - 1 and "-".
std::string cut(const char* text, size_t room) {
  std::string s = text != nullptr ? text : "";
  if (s.size() <= room) return s;
  // `room` must be at least 1, or the subtraction would wrap around. With room 15, the 16
  // characters of "interactive_long" become "interactive_lo-".
  return s.substr(0, room - 1) + "-";
}

// A memory amount in megabytes in the byte form; one beyond the bytes a
// 64-bit count holds (another cluster may send any) in megabytes.
std::string megabytes(long long mb) {
  constexpr long long kMb = 1048576LL;
  // Tested before multiplying, so the product cannot overflow. The largest amount that still fits
  // is 8796093022207; one more prints as "8796093022208 mb".
  if (mb > LLONG_MAX / kMb) return decimal(mb) + " mb";
  // Any negative amount is passed on as -1, not as a multiple of a megabyte. An amount of 2
  // becomes 2097152 bytes.
  return AbbreviatedByteFormat3(mb < 0 ? -1 : mb * kMb).c_str();
}

// The resource requirements as "Name(amount) ...": the memory amounts,
// which the class keeps in megabytes, in the byte form.
std::string requirementsText(VD_element* c) {
  std::string text;
  VD_element* r = nullptr;
  // The first requirement is asked of the class and so are the later ones, so the class object
  // keeps the place in the list. Don't start a second walk over the same class inside this one.
  vd_get_data(c, VD_GetClassFirstResourceRequirement, &r);
  while (r != nullptr) {
    Text name;
    long long amount = 0;
    vd_get_data(r, VD_GetResourceRequirementName, &name.p);
    vd_get_data(r, VD_GetResourceRequirementValue, &amount);
    // The names are compared without regard to case. Other resources print their plain number, so
    // an amount of 4 gives "(4) " after the name, with the blank that separates it from the next
    // entry.
    bool memory =
        strcasecmp(name.str(), "ConsumableMemory") == 0 || strcasecmp(name.str(), "ConsumableVirtualMemory") == 0;
    text += std::string(name.str()) + "(" + (memory ? megabytes(amount) : decimal(amount)) + ") ";
    // Cleared before the read because its result is not checked: if nothing is delivered, `r`
    // stays null and the loop ends, where the old pointer would repeat the same requirement for
    // ever.
    r = nullptr;
    vd_get_data(c, VD_GetClassNextResourceRequirement, &r);
  }
  return text;
}

// The two codes must be the First and Second of the same limit, in that order. Nothing here checks
// this, and a mixed pair would compile and print a wrong limit.
std::string timeLimits(VD_element* c, VdDataCode first, VdDataCode second) {
  return FormatTimeLimits(int64Of(c, first), int64Of(c, second)).c_str();
}

std::string byteLimits(VD_element* c, VdDataCode first, VdDataCode second) {
  return FormatByteLimits(int64Of(c, first), int64Of(c, second)).c_str();
}

std::string listOf(VD_element* c, VdDataCode code) {
  List l;
  vd_get_data(c, code, &l.p);
  // The text is built before `l` goes out of scope and frees the words, so the caller gets its own
  // copy. A field that was not delivered leaves the list null and gives "".
  return strings_to_string(l.p);
}

std::string textOf(VD_element* c, VdDataCode code) {
  Text t;
  vd_get_data(c, code, &t.p);
  return t.str();
}

// `comment` may be null, since RemoveQuotes turns that into "". The free and maximum slots are
// read again here and print in full, without the 9999 limit of the table.
void printLongListing(VD_element* c, const char* name, const char* comment) {
  // Each line is its own catalogued call, so that the catalogue holds it.
  dprintfx(kNls, 7, 12, "=============== Class %1$s ===============\n", name);
  dprintfx(kNls, 7, 5, "                Name: %1$s\n", name);
  dprintfx(kNls, 7, 6, "            Priority: %1$d\n", intOf(c, VD_GetClassPriority));
  // The c_str() of a temporary is good here and below because the temporary lives until the call
  // ends. Don't move such a pointer into a variable that outlives the statement.
  dprintfx(kNls, 7, 7, "       Exclude_Users: %1$s\n", listOf(c, VD_GetClassExcludeUsers).c_str());
  dprintfx(kNls, 7, 8, "       Include_Users: %1$s\n", listOf(c, VD_GetClassIncludeUsers).c_str());
  dprintfx(kNls, 7, 13, "      Exclude_Groups: %1$s\n", listOf(c, VD_GetClassExcludeGroups).c_str());
  dprintfx(kNls, 7, 14, "      Include_Groups: %1$s\n", listOf(c, VD_GetClassIncludeGroups).c_str());
  dprintfx(kNls, 7, 10, "               Admin: %1$s\n", listOf(c, VD_GetClassAdmin).c_str());
  dprintfx(kNls, 7, 15, "           NQS_class: %1$s\n", intOf(c, VD_GetClassNqsClass) != 0 ? "T" : "F");
  dprintfx(kNls, 7, 16, "          NQS_submit: %1$s\n", textOf(c, VD_GetClassNqsSubmit).c_str());
  dprintfx(kNls, 7, 17, "           NQS_query: %1$s\n", listOf(c, VD_GetClassNqsQuery).c_str());
  dprintfx(kNls, 7, 18, "      Max_processors: %1$s\n", decimal(intOf(c, VD_GetClassMaxProcessors)).c_str());
  dprintfx(kNls, 7, 19, "             Maxjobs: %1$s\n", decimal(intOf(c, VD_GetClassMaxJobs)).c_str());
  dprintfx(kNls, 7, 35, "Resource_requirement: %1$s\n", requirementsText(c).c_str());
  dprintfx(kNls, 7, 20, "       Class_comment: %1$s\n", RemoveQuotes(comment));
  dprintfx(kNls, 7, 36, "      Class_ckpt_dir: %1$s\n", textOf(c, VD_GetClassCkptDir).c_str());
  dprintfx(kNls, 7, 53, "          Ckpt_limit: %1$s\n",
           timeLimits(c, VD_GetClassCkptTimeFirst, VD_GetClassCkptTimeSecond).c_str());
  dprintfx(kNls, 7, 45, "    Wall_clock_limit: %1$s\n",
           timeLimits(c, VD_GetClassWallClockLimitFirst, VD_GetClassWallClockLimitSecond).c_str());
  dprintfx(kNls, 7, 46, "       Job_cpu_limit: %1$s\n",
           timeLimits(c, VD_GetClassJobCpuLimitFirst, VD_GetClassJobCpuLimitSecond).c_str());
  dprintfx(kNls, 7, 47, "           Cpu_limit: %1$s\n",
           timeLimits(c, VD_GetClassCpuLimitFirst, VD_GetClassCpuLimitSecond).c_str());
  dprintfx(kNls, 7, 48, "          Data_limit: %1$s\n",
           byteLimits(c, VD_GetClassDataLimitFirst, VD_GetClassDataLimitSecond).c_str());
  dprintfx(kNls, 7, 49, "          Core_limit: %1$s\n",
           byteLimits(c, VD_GetClassCoreLimitFirst, VD_GetClassCoreLimitSecond).c_str());
  dprintfx(kNls, 7, 50, "          File_limit: %1$s\n",
           byteLimits(c, VD_GetClassFileLimitFirst, VD_GetClassFileLimitSecond).c_str());
  dprintfx(kNls, 7, 51, "         Stack_limit: %1$s\n",
           byteLimits(c, VD_GetClassStackLimitFirst, VD_GetClassStackLimitSecond).c_str());
  dprintfx(kNls, 7, 52, "           Rss_limit: %1$s\n",
           byteLimits(c, VD_GetClassRssLimitFirst, VD_GetClassRssLimitSecond).c_str());
  dprintfx(kNls, 7, 29, "                Nice: %1$s\n", decimal(intOf(c, VD_GetClassNice)).c_str());
  dprintfx(kNls, 7, 30, "          Free_slots: %1$s\n", decimal(intOf(c, VD_GetClassFreeSlots)).c_str());
  dprintfx(kNls, 7, 31, "       Maximum_slots: %1$s\n", decimal(intOf(c, VD_GetClassMaximumSlots)).c_str());
  dprintfx(kNls, 7, 38, "    Execution_factor: %1$s\n", decimal(intOf(c, VD_GetClassExecutionFactor)).c_str());
  dprintfx(kNls, 7, 39, "     Max_total_tasks: %1$s\n", decimal(intOf(c, VD_GetClassMaxTotalTasks)).c_str());
  dprintfx(kNls, 7, 61, " Max_proto_instances: %1$s\n",
           decimal(intOf(c, VD_GetClassMaxProtocolInstances)).c_str());
  dprintfx(kNls, 7, 40, "       Preempt_class: %1$s\n", textOf(c, VD_GetClassPreemptClass).c_str());
  dprintfx(kNls, 7, 41, "         Start_class: %1$s\n", textOf(c, VD_GetClassStartClass).c_str());
}

// The bits are independent, so one class can go into several lists: 3 files it under both
// MAX_STARTERS lists, 5 under the two lists for free slots.
void noteConstraints(const char* name, int bits) {
  if (bits & 2) classes_with_maxvalue_limited_by_max_starters.insert(string(name));
  if (bits & 1) classes_with_freevalue_limited_by_max_starters.insert(string(name));
  if (bits & 4) classes_with_freevalue_limited_by_max_jobs.insert(string(name));
}

// The three notes, in the order they print.
enum class Note { kMaxByStarters, kFreeByStarters, kFreeByMaxJobs };

// Prints the note naming `names` (none: nothing), the hyphen line first
// when it is the pass's first note; singular when it names one class.
void printNote(Note note, const std::vector<std::string>& names, bool* ruled) {
  // Returns before the hyphen line, so a pass without constrained classes prints no line at all.
  if (names.empty()) return;
  if (!*ruled) {
    dprintfx(kNls, 14, 361, "--------------------------------------------------------------------------------\n");
    *ruled = true;
  }
  std::string text;
  // Each name is quoted and a comma goes before all but the first: a and b give "a", "b".
  for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
  const char* t = text.c_str();
  bool one = names.size() == 1;
  // Singular and plural are separate catalogue messages, and the singular has the higher number of
  // each pair: 56 and 55, 58 and 57, 60 and 59.
  switch (note) {
    case Note::kMaxByStarters:
      if (one) {
        dprintfx(kNls, 7, 56, "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
                 t);
      } else {
        dprintfx(kNls, 7, 55,
                 "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n", t);
      }
      break;
    case Note::kFreeByStarters:
      if (one) {
        dprintfx(kNls, 7, 58, "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n",
                 t);
      } else {
        dprintfx(kNls, 7, 57, "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
                 t);
      }
      break;
    case Note::kFreeByMaxJobs:
      if (one) {
        dprintfx(kNls, 7, 60, "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n", t);
      } else {
        dprintfx(kNls, 7, 59, "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n", t);
      }
      break;
  }
}

std::vector<std::string> everyEntry(const Vector<string>& list) {
  std::vector<std::string> names;
  // The cast is there to use the [] of Vector on a const list; the entries are only read and
  // copied.
  for (int i = 0; i < list.size(); ++i) names.push_back(const_cast<Vector<string>&>(list)[i].c_str());
  return names;
}

// Order and repeats come from Selected_Classes, not from the constraint list, so a name that
// stands there twice is picked twice.
std::vector<std::string> namedEntries(const Vector<string>& list) {
  std::vector<std::string> names;
  if (Selected_Classes == nullptr) return names;
  for (char** c = Selected_Classes; *c != nullptr; ++c)
    if (list.find(string(*c), nullptr)) names.push_back(*c);
  return names;
}

// `pick` decides which names of each list count. `ruled` is shared by the three calls, so the
// hyphen line prints once, above whichever note comes first.
void printNotes(std::vector<std::string> (*pick)(const Vector<string>&)) {
  bool ruled = false;
  printNote(Note::kMaxByStarters, pick(classes_with_maxvalue_limited_by_max_starters), &ruled);
  printNote(Note::kFreeByStarters, pick(classes_with_freevalue_limited_by_max_starters), &ruled);
  printNote(Note::kFreeByMaxJobs, pick(classes_with_freevalue_limited_by_max_jobs), &ruled);
}

}  // namespace

string FormatClassShortRecord(const char* name, long long jobCpu, long long cpu, int freeSlots, int maxSlots,
                              const char* description) {
  // The widths 15, 14, 14, 5 and 5 match the heading lines in DisplayClassInformation and must
  // change with them. The name and description are cut beforehand so that a shortened one ends in
  // "-"; the precision alone would drop the rest without a sign.
  return string::format("%-15.15s %14.14s %14.14s %5.5s %5.5s  %-.256s", cut(name, 15).c_str(),
                        cpuText(jobCpu).c_str(), cpuText(cpu).c_str(), slotsText(freeSlots).c_str(),
                        slotsText(maxSlots).c_str(), cut(description, 256).c_str());
}

const char* RemoveQuotes(const char* text) {
  // One buffer serves all calls, only grows and is kept until the process ends. Use or copy a
  // result before calling again.
  static char* class_string = nullptr;
  static size_t class_string_len = 0;
  if (text == nullptr) return "";
  if (text[0] != '"') return text;
  size_t len = strlen(text);
  if (class_string_len < len + 2) {
    // The result goes into a separate variable so that, if realloc fails, the old buffer and its
    // length stay valid for the next call.
    char* grown = static_cast<char*>(realloc(class_string, len + 2));
    if (grown == nullptr) return "";
    class_string = grown;
    class_string_len = len + 2;
  }
  memcpy(class_string, text + 1, len);  // the rest and its terminator
  size_t n = len - 1;
  // For "abc" in quotes, len is 5 and n is 4, so the quote at index 3 is overwritten and abc
  // remains. A lone quote gives n of 0, and the first test then keeps the index from going below
  // the buffer.
  if (n > 0 && class_string[n - 1] == '"') class_string[n - 1] = '\0';
  return class_string;
}

std::string strings_to_string(char** list) {
  std::string text;
  if (list == nullptr) return text;
  for (char** w = list; *w != nullptr; ++w) text += std::string(*w) + " ";
  return text;
}

void DisplayConstrainedClassListInfo() { printNotes(namedEntries); }

void DisplayConstrainedGlobalInfo() { printNotes(everyEntry); }

PassResult DisplayClassInformation(VD_element* query) {
  // The lists are global, so names left from an earlier pass would otherwise turn up in this one's
  // notes.
  clearConstrainedLists();
  int obj_count = 0, err_code = 0;
  VD_element* a_class = vd_get_objs(query, 2, nullptr, &obj_count, &err_code);
  // The library's -6 is the central manager naming no class: an empty
  // answer, not a failed connection.
  if (err_code != 0 && err_code != -6) {
    const char* cluster = getenv("VD_CLUSTER_LIST");
    PassResult result = PassResult::kFailedLocal;
    if (cluster != nullptr && cluster[0] != '\0') {
      vd_error(nullptr, 1);
      // kPlain lacks the catalogue flag, so the format follows directly. The kNls calls carry a
      // set and a message number first; flag and arguments have to change together.
      dprintfx(kPlain, "%1$s: Failed to connect to Vandrel in %2$s.\n", MyName, cluster);
      result = PassResult::kFailed;
    } else {
      dprintfx(kNls, 1, 33, "%1$s: 3861-041 Failed to connect to Vandrel.\n", MyName);
    }
    vd_free_objs(query);
    vd_deallocate(query);
    return result;
  }
  // An answer of -6 also ends up here. The headings come later, so an empty pass prints nothing.
  if (a_class == nullptr || obj_count <= 0) {
    vd_free_objs(query);
    vd_deallocate(query);
    return PassResult::kEmpty;
  }
  if (!Verbose) {
    dprintfx(kNls, 7, 43, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n");
    dprintfx(kNls, 7, 44, "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots\n");
    dprintfx(kNls, 7, 54, "--------------- -------------- -------------- ----- -----  ---------------------\n");
  }
  for (; a_class != nullptr; a_class = vd_next_obj(query)) {
    // Declared inside the loop so that each class's texts are freed before the next class is read.
    Text name, comment;
    vd_get_data(a_class, VD_GetClassName, &name.p);
    // Done for both forms of listing, since the notes follow either one.
    noteConstraints(name.str(), intOf(a_class, VD_GetClassConstraints));
    long long jobCpu = int64Of(a_class, VD_GetClassJobCpuLimitFirst);
    long long cpu = int64Of(a_class, VD_GetClassCpuLimitFirst);
    int freeSlots = intOf(a_class, VD_GetClassFreeSlots);
    int maxSlots = intOf(a_class, VD_GetClassMaximumSlots);
    vd_get_data(a_class, VD_GetClassComment, &comment.p);
    if (Verbose) {
      printLongListing(a_class, name.str(), comment.p);
    } else {
      // The quotes come off before the description is cut, so they don't count towards its 256
      // characters.
      string line = FormatClassShortRecord(name.str(), jobCpu, cpu, freeSlots, maxSlots, RemoveQuotes(comment.p));
      dprintfx(kNls, 7, 11, "%1$s\n", line.c_str());
    }
  }
  if (Selected_Classes != nullptr) {
    DisplayConstrainedClassListInfo();
  } else {
    DisplayConstrainedGlobalInfo();
  }
  // The answer's objects are released first, while the query that leads to them still exists.
  vd_free_objs(query);
  vd_deallocate(query);
  return PassResult::kListed;
}

}  // namespace vdclass
