/*
 * Turns a place in a job command file and the facts of a problem into a finished message. Error
 * functions return a VdError made with new, which the caller takes over and must delete; note
 * functions return plain text and leave it to the caller to act on it. The functions share no
 * changing state, so they can be called in any order. The formats number their arguments, so the
 * values must be passed in the order of those numbers, wherever they stand in the sentence.
 */
#include "vdapi/parse/jcf_messages.h"

#include <cstring>

#include "vdapi/log/build_info.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/parse/jcf_lines.h"

namespace vd {
namespace jcf {

namespace {
constexpr unsigned long long kUser = 0x83;  // D_ALWAYS, D_NOHEADER, catalogued
// Differs from kUser in the lowest bit only. Notes carry no 3861 code in their text, unlike the
// errors.
constexpr unsigned long long kNote = 0x82;
}  // namespace

// `error` is an errno value; the caller must save it before another call can overwrite it.
VdError* cannotOpen(const char* path, int error) {
  return new VdError(1, kUser, 26, 208, "%1$s: 3861-708 Cannot open the job command file %2$s: %3$s.\n", kProgram, path,
                     strerror(error));
}

// Shares message 208 with cannotOpen(), so the format must stay the same in both; only the reason
// differs. With "a directory" it reads "it is a directory, not a regular file".
VdError* notRegularFile(const char* path, const char* what) {
  std::string why = std::string("it is ") + what + ", not a regular file";
  return new VdError(1, kUser, 26, 208, "%1$s: 3861-708 Cannot open the job command file %2$s: %3$s.\n", kProgram, path,
                     why.c_str());
}

// When reading fails at the start of a logical line, `line` is the last physical line that was
// read, so it is 0 if nothing was read. Within a continued line it is the first line of that
// keyword.
VdError* readFailed(const char* path, int line) {
  return new VdError(1, kUser, 26, 215, "%1$s: 3861-715 %2$s, line %3$d: the file cannot be read.\n", kProgram, path,
                     line);
}

// `line` is the physical line that holds the NUL, even when it continues an earlier keyword line.
VdError* binaryFile(const char* path, int line) {
  return new VdError(1, kUser, 26, 205,
                     "%1$s: 3861-705 %2$s, line %3$d: the file holds a NUL byte; it is not a job command file.\n",
                     kProgram, path, line);
}

// `line` is where the continued keyword begins, not the end of the file. The format's \\\" puts a
// single backslash in quotes.
VdError* unterminated(const char* path, int line) {
  return new VdError(1, kUser, 26, 204,
                     "%1$s: 3861-704 %2$s, line %3$d: the keyword line is continued (\"\\\") past the end of "
                     "the file.\n",
                     kProgram, path, line);
}

// `limit` is printed as given, so the text follows kMaxKeywordLine when readJcfEntries() passes
// it.
VdError* lineTooLong(const char* path, int line, int limit) {
  return new VdError(1, kUser, 26, 209,
                     "%1$s: 3861-709 %2$s, line %3$d: the keyword line is longer than %4$d characters.\n", kProgram,
                     path, line, limit);
}

// readJcfEntries() also gives this for control characters other than tab, as isAsciiLine() rejects
// both.
VdError* nonAscii(const char* path, int line) {
  return new VdError(1, kUser, 26, 206,
                     "%1$s: 3861-706 %2$s, line %3$d: the keyword line holds characters that are not ASCII.\n",
                     kProgram, path, line);
}

// Not raised while entries are read: readJcfEntries() passes an unknown native keyword on with the
// code -1.
VdError* unknownKeyword(const char* path, int line, const std::string& keyword) {
  return new VdError(1, kUser, 26, 200, "%1$s: 3861-700 %2$s, line %3$d: \"%4$s\" is not a job command file keyword.\n",
                     kProgram, path, line, keyword.c_str());
}

VdError* needsValue(const char* path, int line, const std::string& keyword) {
  return new VdError(1, kUser, 26, 207, "%1$s: 3861-707 %2$s, line %3$d: the keyword %4$s needs \"=\" and a value.\n",
                     kProgram, path, line, keyword.c_str());
}

// The text names the value (%5$s) before the keyword (%4$s), yet the arguments stay in numeric
// order. `why` completes the sentence after the colon, so it needs no full stop.
VdError* badValue(const char* path, int line, const std::string& keyword, const std::string& value,
                  const std::string& why) {
  return new VdError(1, kUser, 26, 201,
                     "%1$s: 3861-701 %2$s, line %3$d: the value \"%5$s\" of the keyword %4$s is not valid: %6$s.\n",
                     kProgram, path, line, keyword.c_str(), value.c_str(), why.c_str());
}

VdError* misplaced(const char* path, int line, const std::string& keyword, const std::string& why) {
  return new VdError(1, kUser, 26, 212, "%1$s: 3861-712 %2$s, line %3$d: the keyword %4$s cannot be used here: %5$s.\n",
                     kProgram, path, line, keyword.c_str(), why.c_str());
}

// Takes no line, since what is lacking belongs to the file as a whole.
VdError* noQueue(const char* path) {
  return new VdError(1, kUser, 26, 202,
                     "%1$s: 3861-702 %2$s: the file has no \"queue\" keyword, so it describes no job step.\n", kProgram,
                     path);
}

VdError* tooManySteps(const char* path, int line, int limit) {
  return new VdError(1, kUser, 26, 214, "%1$s: 3861-714 %2$s, line %3$d: the job would have more than %4$d steps.\n",
                     kProgram, path, line, limit);
}

// The options are listed in the text itself, so a change to what findNqsKeyword() accepts needs a
// change here too.
VdError* nqsOption(const char* path, int line, const std::string& option) {
  return new VdError(1, kUser, 26, 216,
                     "%1$s: 3861-716 %2$s, line %3$d: the NQS option %4$s is not supported (only -q, -r, -o, -e "
                     "and -mu are).\n",
                     kProgram, path, line, option.c_str());
}

// Two linked errors: the outer one, from misplaced(), says where, and its cause says which release
// lacks `what`. The same `what` goes into both sentences, so it must read well before "is not
// supported" and after "does not support".
VdError* unsupported(const char* path, int line, const std::string& keyword, const char* what) {
  VdError* located = misplaced(path, line, keyword, std::string(what) + " is not supported");
  located->setCause(new VdError(1, kUser, 26, 148, "%1$s: 3861-618 Version %2$s of Vandrel does not support %3$s.\n",
                                kProgram, kRelease, what));
  return located;
}

std::string noteCheckpoint(const char* path, int line, const std::string& value, const char* taken) {
  string buf;
  dprintfToBuf(buf, kNote, 26, 210, "%1$s: %2$s, line %3$d: checkpoint = %4$s is taken as checkpoint = %5$s.\n",
               kProgram, path, line, value.c_str(), taken);
  // The return type makes a std::string copy of the text before the local buf is destroyed; the
  // other notes rely on this too.
  return buf.c_str();
}

// Makes the text only: the caller has to put 100 in place of the value.
std::string notePriority(const char* path, int line, const std::string& value) {
  string buf;
  dprintfToBuf(buf, kNote, 26, 211, "%1$s: %2$s, line %3$d: the user priority %4$s is above 100; 100 is used.\n",
               kProgram, path, line, value.c_str());
  return buf.c_str();
}

std::string noteAfterLastQueue(const char* path, int line, const std::string& keyword) {
  string buf;
  dprintfToBuf(buf, kNote, 26, 203,
               "%1$s: %2$s, line %3$d: the keyword %4$s follows the last \"queue\" and belongs to no job step; it "
               "is ignored.\n",
               kProgram, path, line, keyword.c_str());
  return buf.c_str();
}

std::string noteJobWide(const char* path, int line, const std::string& keyword) {
  string buf;
  dprintfToBuf(buf, kNote, 26, 213,
               "%1$s: %2$s, line %3$d: %4$s applies to the whole job and is taken only before the first "
               "\"queue\"; this value is ignored.\n",
               kProgram, path, line, keyword.c_str());
  return buf.c_str();
}

std::string noteNoEffect(const char* path, int line, const std::string& keyword) {
  string buf;
  dprintfToBuf(buf, kNote, 26, 217, "%1$s: %2$s, line %3$d: the keyword %4$s has no effect here and is ignored.\n",
               kProgram, path, line, keyword.c_str());
  return buf.c_str();
}

// `keyword` names the keyword whose value holds rcxtblocks, not rcxtblocks itself.
std::string noteRcxtWithoutUs(const char* path, int line, const std::string& keyword) {
  string buf;
  dprintfToBuf(buf, kNote, 26, 219,
               "%1$s: %2$s, line %3$d: rcxtblocks needs the mode US; in this %4$s value it is ignored.\n", kProgram,
               path, line, keyword.c_str());
  return buf.c_str();
}

}  // namespace jcf
}  // namespace vd
