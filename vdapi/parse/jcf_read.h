// The keyword lines of a job command file as (keyword, value, line)
// entries in file order: native "# @ keyword = value" lines, or the "#@$"
// option lines of an NQS script. The entries say nothing yet about steps;
// the step assembly (jcf_steps.h) gives them their meaning.
#ifndef VDAPI_PARSE_JCF_READ_H
#define VDAPI_PARSE_JCF_READ_H

#include <cstdio>
#include <string>
#include <vector>

#include "vdapi/log/vd_error.h"

namespace vd {

struct JcfEntry {
  std::string keyword;  // as written ("Cpu_Limit", "-q")
  std::string value;    // trimmed; "" for queue and for an empty value
  int line = 0;
  int code = -1;  // keytab code, -1 for an unknown keyword
};

enum JcfKind : int { kJcfNative = 1, kJcfNqs = 2 };

// Reads every keyword line of `fp` from its current position. `strict`
// refuses, with an error naming `path` and the line, what submission
// cannot take: a keyword line without "=" (other than queue), a keyword
// line with characters that are not ASCII, an NQS option other than the
// five accepted. Always refused: a NUL byte, a continuation past the end,
// an over-long keyword line. Null on success.
VdError* readJcfEntries(FILE* fp, const char* path, int kind, bool strict, std::vector<JcfEntry>* out);

}  // namespace vd

// 2 when the file is an NQS script (its first keyword line is a "#@$"
// line, not a "# @ keyword" line), 1 otherwise. Reads from the current position; the caller
// rewinds.
int type_of_input_file(FILE* fp);

// The keyword list for the Job Builder: keyword and value texts in file
// order (each a malloc'd copy), one "queue" entry with an empty value per
// step, null-terminated; unknown keywords and pairs after the last queue
// are kept. Null when the file cannot be read (a NUL byte, a read error).
// `kind` is type_of_input_file's answer; `flags` is 0. The caller frees
// each text and the array.
char** read_sorvane_file(FILE* fp, int kind, int flags);
// The same for an NQS script: its options ("-q", "batch", ...), then one
// "queue" entry.
char** read_nqs_file(FILE* fp, int flags);

#endif
