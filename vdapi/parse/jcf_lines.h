// Reading a job command file line by line. A logical line is one physical
// line, except that a keyword line ending in "\" goes on with the next
// physical line, whose own "# @" prefix is dropped. Other lines (the
// script) are returned as they stand.
#ifndef VDAPI_PARSE_JCF_LINES_H
#define VDAPI_PARSE_JCF_LINES_H

#include <cstdio>
#include <string>

namespace vd {

// The longest logical keyword line taken (the expression scanner's own
// bound, with room for the keyword).
constexpr int kMaxKeywordLine = (1 << 20) + 256;

// If `line` is a keyword line ("#", blanks, "@", blanks, then a letter),
// the position of its keyword; else null. "#@(#)" and "#@$" lines are not
// keyword lines.
const char* keywordStart(const char* line);

// True for a line of the NQS form: "#@$" at its very beginning.
bool isNqsLine(const char* line);

class JcfLineReader {
 public:
  enum Status { kLine, kEnd, kError };
  enum Problem { kNone, kBinary, kUnterminated, kTooLong, kReadError };

  // Reads from `fp` (not owned) from its current position.
  explicit JcfLineReader(FILE* fp) : fp_(fp) {}
  ~JcfLineReader();
  JcfLineReader(const JcfLineReader&) = delete;
  JcfLineReader& operator=(const JcfLineReader&) = delete;

  // The next logical line into `text` (no line end) and the number of its
  // first physical line into `line`. kError leaves problem() and
  // problemLine() saying what and where; `text` then holds what was read.
  Status next(std::string& text, int& line);
  Problem problem() const { return problem_; }
  int problemLine() const { return problem_line_; }

 private:
  // One physical line without its line end; false at the end of the file.
  bool physical(std::string& out);

  FILE* fp_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  int line_no_ = 0;
  bool binary_ = false;
  Problem problem_ = kNone;
  int problem_line_ = 0;
};

}  // namespace vd

// The next logical line of `fp` without its line end, null at the end of
// the file. The text stays valid until the next call on the same thread.
char* vd_getline(FILE* fp);

// True for a plain comment line: one that begins with "#" and is no
// keyword line.
int ckcommentln(const char* line);

#endif
