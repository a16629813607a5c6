// The parser's messages, catalogued under the program name "vdparse".
// Errors are VdError objects naming the file and, where there is one, the
// line; notes (what was taken other than written) are texts the caller
// prints or hands on.
#ifndef VDAPI_PARSE_JCF_MESSAGES_H
#define VDAPI_PARSE_JCF_MESSAGES_H

#include <string>

#include "vdapi/log/vd_error.h"

namespace vd {
namespace jcf {

constexpr const char* kProgram = "vdparse";

VdError* cannotOpen(const char* path, int error);
// 3861-708 for a path that is no regular file: `what` names what it is
// ("a directory", "a FIFO" ...).
VdError* notRegularFile(const char* path, const char* what);
VdError* readFailed(const char* path, int line);
VdError* binaryFile(const char* path, int line);
VdError* unterminated(const char* path, int line);
VdError* lineTooLong(const char* path, int line, int limit);
VdError* nonAscii(const char* path, int line);
VdError* unknownKeyword(const char* path, int line, const std::string& keyword);
VdError* needsValue(const char* path, int line, const std::string& keyword);
VdError* badValue(const char* path, int line, const std::string& keyword, const std::string& value,
                  const std::string& why);
VdError* misplaced(const char* path, int line, const std::string& keyword, const std::string& why);
VdError* noQueue(const char* path);
VdError* tooManySteps(const char* path, int line, int limit);
VdError* nqsOption(const char* path, int line, const std::string& option);
// 3861-618 for `what`, behind the located refusal of `keyword`.
VdError* unsupported(const char* path, int line, const std::string& keyword, const char* what);

std::string noteCheckpoint(const char* path, int line, const std::string& value, const char* taken);
std::string notePriority(const char* path, int line, const std::string& value);
std::string noteAfterLastQueue(const char* path, int line, const std::string& keyword);
std::string noteJobWide(const char* path, int line, const std::string& keyword);
std::string noteNoEffect(const char* path, int line, const std::string& keyword);
std::string noteRcxtWithoutUs(const char* path, int line, const std::string& keyword);

}  // namespace jcf
}  // namespace vd

#endif
