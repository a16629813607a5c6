// vdmodify: changes one attribute of one queued job step. It checks the
// syntax of the value and hands one modification with the step's name to
// vd_modify; the central manager decides whether the change may be made.
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "commands/support/command_frame.h"
#include "commands/support/usage_scan.h"
#include "commands/vdmodify/vdmodify_usage.h"
#include "vdapi/base/text.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/catalogue.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/command_parms.h"

namespace {

constexpr const char* kProgram = "vdmodify";

// How a value is checked, and what the record carries.
enum class Check {
  kCount,       // digits only, fitting 32 bits: an int
  kSize,        // digits only, fitting 64 bits: a 64-bit int
  kText,        // any text
  kSysprio,     // a whole 32-bit number, sign and leading blanks allowed: an int
  kSysprioOpt,  // as kSysprio, and less one leading '-' digits only (-s)
  kPreempt,     // "preempt" 1, "nopreempt" 0 (-p)
  kYesNo,       // "yes" 1, "no" 0
  kTrueFalse,   // "true" 1, "false" 0
  kConnection,  // "torus" 1, "mesh" 0, "prefer_torus" 3
  kShape,       // three dimensions (parseDimension): the text as typed
};

// A keyword of -k, compared without regard to case.
struct Keyword {
  const char* name;
  int type;
  Check check;
};

const Keyword kKeywords[] = {
    {"execution_factor", MODIFY_EXECUTION_FACTOR, Check::kCount},
    {"consumableCpus", MODIFY_CONSUMABLE_CPUS, Check::kCount},
    {"consumableMemory", MODIFY_CONSUMABLE_MEMORY, Check::kSize},
    {"wclimit_add", MODIFY_WALL_CLOCK_LIMIT, Check::kCount},
    {"class", MODIFY_CLASS, Check::kText},
    {"account_no", MODIFY_ACCOUNT, Check::kText},
    {"preemptable", MODIFY_PREEMPTABLE, Check::kYesNo},
    {"sysprio", MODIFY_SYSPRIO, Check::kSysprio},
    {"sk_size", MODIFY_SK_SIZE, Check::kCount},
    {"sk_shape", MODIFY_SK_SHAPE, Check::kShape},
    {"sk_connection", MODIFY_SK_CONNECTION, Check::kConnection},
    {"sk_partition", MODIFY_SK_PARTITION, Check::kText},
    {"sk_rotate", MODIFY_SK_ROTATE, Check::kTrueFalse},
};

// An option letter's kind, check and the attribute its refusal names.
struct OptionRule {
  char letter;
  int type;
  Check check;
  const char* attribute;
};

const OptionRule kOptions[] = {
    {'x', MODIFY_EXECUTION_FACTOR, Check::kCount, "execution_factor"},
    {'c', MODIFY_CONSUMABLE_CPUS, Check::kCount, "ConsumableCpus"},
    {'m', MODIFY_CONSUMABLE_MEMORY, Check::kSize, "ConsumableMemory"},
    // The Part's -W took any text and sent 0 minutes for "abc"; it is
    // checked as -k wclimit_add is.
    {'W', MODIFY_WALL_CLOCK_LIMIT, Check::kCount, "wclimit_add_min"},
    {'C', MODIFY_CLASS, Check::kText, "job_class"},
    {'a', MODIFY_ACCOUNT, Check::kText, "account_no"},
    {'s', MODIFY_SYSPRIO, Check::kSysprioOpt, "q_sysprio"},
    {'p', MODIFY_PREEMPTABLE, Check::kPreempt, "Preemptable"},
};

// The one modification: its record and the value it points at.
struct Modification {
  VdModifyParam record{-1, nullptr};
  int number = 0;
  long long size = 0;
  std::string text;
};

// The cluster list -X set; the process environment points at its text
// for the rest of the run.
char* g_clusterList = nullptr;
char g_clusterReset[] = "VD_CLUSTER_LIST=";

// Digits only, and fitting 64 bits (atoi64 saturates, so the length
// tells).
bool fitsInt64(const char* text) {
  if (!IsStringOfDigits(text)) return false;
  while (text[0] == '0' && text[1] != '\0') ++text;
  size_t n = strlen(text);
  return n < 19 || (n == 19 && strcmp(text, "9223372036854775807") <= 0);
}

bool fitsInt32Digits(const char* text) {
  int status = 1;
  atoi32x(text, &status);
  return IsStringOfDigits(text) && status == 0;
}

// The code of `text` among `words` (compared without regard to case), -1
// when none.
int wordCode(const char* text, std::initializer_list<std::pair<const char*, int>> words) {
  for (const auto& w : words)
    if (strcasecmp(text, w.first) == 0) return w.second;
  return -1;
}

// Checks `value` by `check` and fills `m`; false when it fails.
bool readValue(const char* value, int type, Check check, Modification* m) {
  int status = 1;
  int code = -1;
  m->record.type = type;
  m->record.data = &m->number;
  switch (check) {
    case Check::kCount:
      if (!fitsInt32Digits(value)) return false;
      m->number = atoix(value);
      return true;
    case Check::kSize:
      // Read in 64 bits for -k consumableMemory too: 32 bits widened would
      // send another size than the one typed.
      if (!fitsInt64(value)) return false;
      m->size = atoi64(value);
      m->record.data = &m->size;
      return true;
    case Check::kText:
      m->text = value;
      m->record.data = m->text.data();
      return true;
    case Check::kSysprioOpt:
      if (!IsStringOfDigits(value[0] == '-' ? value + 1 : value)) return false;
      [[fallthrough]];
    case Check::kSysprio:
      m->number = atoi32x(value, &status);
      return status == 0;
    case Check::kPreempt:
      code = wordCode(value, {{"preempt", 1}, {"nopreempt", 0}});
      break;
    case Check::kYesNo:
      code = wordCode(value, {{"yes", 1}, {"no", 0}});
      break;
    case Check::kTrueFalse:
      code = wordCode(value, {{"true", 1}, {"false", 0}});
      break;
    case Check::kConnection:
      code = wordCode(value, {{"torus", 1}, {"mesh", 0}, {"prefer_torus", 3}});
      break;
    case Check::kShape: {
      std::string copy(value);
      int* dims = nullptr;
      int n = parseDimension(copy.c_str(), &dims);
      delete[] dims;
      if (n != 3) return false;
      m->text = value;
      m->record.data = m->text.data();
      return true;
    }
  }
  m->number = code;
  return code >= 0;
}

void notSent() { dprintfx(0x83, 1, 66, "%1$s: request has not been sent to Vandrel.\n", kProgram); }

// Message 1, 32 for `value` and `attribute`, then 1, 66; status 1.
[[noreturn]] void refuseValue(vd::CommandFrame& frame, const char* value, const char* attribute) {
  dprintfx(0x83, 1, 32, "%1$s: 3861-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n", kProgram,
           value, attribute);
  notSent();
  frame.finish(1);
}

[[noreturn]] void usageExit(vd::CommandFrame& frame, int status) { vd::usageExit(frame, vdmodify::usage, status); }

// -k keyword=value.
void readKeyword(vd::CommandFrame& frame, const char* argument, Modification* m) {
  char* keyword = nullptr;
  char* value = nullptr;
  if (get_keyword_value_pair(argument, &keyword, &value) != 1) {
    dprintfx(0x83, 1, 132, "%1$s: %2$s is not a valid keyword assignment.\n", kProgram, argument);
    usageExit(frame, 1);
  }
  const Keyword* k = nullptr;
  for (const Keyword& candidate : kKeywords)
    if (strcasecmp(candidate.name, keyword) == 0) k = &candidate;
  bool known = k != nullptr;
  bool good = known && readValue(value, k->type, k->check, m);
  std::string typed(keyword), text(value);
  free(keyword);
  free(value);
  if (!known) {
    dprintfx(0x83, 1, 132, "%1$s: %2$s is not a valid keyword assignment.\n", kProgram, argument);
    notSent();
    frame.finish(1);
  }
  if (!good) refuseValue(frame, text.c_str(), typed.c_str());
}

// -X: the cluster the request goes to, through VD_CLUSTER_LIST.
void setCluster(vd::CommandFrame& frame, const char* name) {
  if (strcmp(name, "all") == 0 || strcmp(name, "any") == 0) {
    dprintfx(0x83, 1, 123, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n",
             kProgram, name);
    usageExit(frame, 1);
  }
  // A text the environment keeps: never freed, as a later -X may replace it.
  g_clusterList = strdup((std::string("VD_CLUSTER_LIST=") + name).c_str());
  if (g_clusterList != nullptr) putenv(g_clusterList);
}

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame(kProgram, vd::kWithQuiet);
  if (Printer* p = frame.printers().out()) catd = p->catalogHandle();
  vd::startGetoptCommand(frame, argc, argv, vdmodify::usage);

  Modification m;
  int modifications = 0;
  bool quiet = false;
  int c;
  // "+": the options end at the first word that is none (the step).
  while ((c = getopt(argc, argv, "+qv?Hx:c:m:W:C:a:s:X:p:k:")) != -1) {
    switch (c) {
      case 'v':
        frame.version();
      case 'H':
        vdmodify::extendedUsage();
        frame.finish(0);
      case 'q':
        quiet = true;
        continue;
      case 'X':
        setCluster(frame, optarg);
        continue;
      case '?':
        usageExit(frame, 1);
      default:
        break;
    }
    if (++modifications > 1) {
      dprintfx(0x83, 1, 31,
               "%1$s: 3861-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
               kProgram, c, "-x, -c, -m, -W, -C, -a, -s, -p");
      usageExit(frame, 1);
    }
    if (c == 'k') {
      readKeyword(frame, optarg, &m);
      continue;
    }
    for (const OptionRule& o : kOptions) {
      if (o.letter == c && !readValue(optarg, o.type, o.check, &m)) refuseValue(frame, optarg, o.attribute);
    }
  }
  // Exactly one step, and something to change in it.
  if (argc - optind != 1 || modifications == 0) usageExit(frame, 1);

  VdModifyParam* records[] = {&m.record, nullptr};
  char* steps[] = {argv[optind], nullptr};
  VdError* error = nullptr;
  int result = vd_modify(330, &error, records, steps);
  putenv(g_clusterReset);
  if (result != 0) {
    vd_error(&error, 1);
    delete error;
    notSent();
    frame.finish(1);
  }
  delete error;
  if (!quiet) dprintfx(0x83, 1, 65, "%1$s: request has been sent to Vandrel.\n", kProgram);
  frame.finish(0);
}
