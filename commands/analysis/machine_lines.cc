/*
 * Turns a failed machine test into its report sentence. Each function formats the machine's name
 * and the values it is given into a local string with dprintfToBuf and returns that as a
 * std::string, so no state is kept between calls. Nothing is tested here: the caller has already
 * found the failure and passes in the numbers to show. Two of the conditions have a second
 * wording, picked by the gang flag.
 */
#include "commands/analysis/machine_lines.h"

#include "commands/vdq/row_text.h"
#include "vdapi/log/dprintf.h"

namespace {

constexpr int kBuf = 0x82;

// Carries its own equals sign because the text that uses it sets it in parentheses: 500 gives "=
// 500 KB", printed as "(= 500 KB)".
std::string equalKilobytes(long long kb) { return rowf("= %lld KB", kb); }

}  // namespace

std::string lineEnforcedLimit(const std::string& name) {
  string line;
  // The step maximum in the text is the literal 64, not a value read from the machine or the
  // configuration, so it must be kept in line with the limit that is tested.
  dprintfToBuf(line, kBuf, 14, 449,
               "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are "
               "enforced has been exceeded.",
               name.c_str(), 64);
  return line.c_str();
}

std::string lineRequirementsFalse(const std::string& name) {
  string line;
  dprintfToBuf(line, kBuf, 14, 385, "%1$s : The requirements expression of the job step evaluates to FALSE.\n",
               name.c_str());
  return line.c_str();
}

std::string lineStartFalse(const std::string& name) {
  string line;
  dprintfToBuf(line, kBuf, 14, 386, "%1$s : The START expression of this machine evaluates to FALSE.", name.c_str());
  return line.c_str();
}

std::string lineStartClassFalse(const std::string& name, const std::string& job_class) {
  string line;
  dprintfToBuf(line, kBuf, 14, 514, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.",
               name.c_str(), job_class.c_str());
  return line.c_str();
}

std::string lineNotSharedRunning(bool gang, const std::string& name) {
  string line;
  // Only the gang wording says "non-preemptable".
  if (gang) {
    dprintfToBuf(line, kBuf, 14, 515,
                 "%1$s : A non-preemptable job step with the specification \"node_usage = not_shared\" is running on "
                 "this machine.",
                 name.c_str());
  } else {
    dprintfToBuf(line, kBuf, 14, 516,
                 "%1$s : A job step with the specification \"node_usage = not_shared\" is running on this machine.",
                 name.c_str());
  }
  return line.c_str();
}

std::string lineActiveAfterPreemption(bool gang, const std::string& name) {
  string line;
  // Here the step being analysed is the not-shared one, the reverse of lineNotSharedRunning.
  if (gang) {
    dprintfToBuf(line, kBuf, 14, 604,
                 "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is a "
                 "non-preemptable job step running on this machine.\n",
                 name.c_str());
  } else {
    dprintfToBuf(line, kBuf, 14, 605,
                 "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is another "
                 "job step running on this machine.\n",
                 name.c_str());
  }
  return line.c_str();
}

std::string lineExecDirectory(const std::string& name, long long free_kb, long long exec_kb) {
  string line;
  // Both sizes are printed as given, so a caller that may hold a negative free space has to raise
  // it to 0 first.
  dprintfToBuf(line, kBuf, 14, 585,
               "%1$s : The free disk space of Vandrel \"execute\" directory (%2$s) is less than the size of the "
               "executable of this job step (%3$s).\n",
               name.c_str(), equalKilobytes(free_kb).c_str(), equalKilobytes(exec_kb).c_str());
  return line.c_str();
}

std::string lineImageSize(const std::string& name, long long image_kb) {
  string line;
  // The size is formatted without the equals sign, so 2048 reads "(2048 KB)".
  dprintfToBuf(line, kBuf, 14, 596,
               "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n",
               name.c_str(), rowf("%lld KB", image_kb).c_str());
  return line.c_str();
}

std::string lineSwitchRequirement(const std::string& name, int fabric) {
  string line;
  dprintfToBuf(line, kBuf, 14, 600,
               "%1$s : This machine can not meet the switch adapter requirement(s) of job step using switch fabric "
               "number %2$d.\n",
               name.c_str(), fabric);
  return line.c_str();
}
