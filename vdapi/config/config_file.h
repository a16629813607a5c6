// Reading Vandl_config: "KEY = value" and "KEY += words" lines, "#"
// comment lines, a trailing backslash joining the next line, and $(KEY),
// $(HOST) and $(FULL_HOST) in values. Keys compare without case; values
// keep theirs. The full syntax is in docs/configuration.md.
#ifndef VDAPI_CONFIG_CONFIG_FILE_H
#define VDAPI_CONFIG_CONFIG_FILE_H

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vdapi/base/vd_string.h"
#include "vdapi/log/vd_error.h"

namespace vd {

// Keys and values in the order they were first set. Built by one thread,
// then only read (any number of threads).
class KeyTable {
 public:
  struct Entry {
    string key;    // as first written
    string value;  // expanded, blanks around it removed
    int line;      // where it was last set (0 when not from a file)
  };

  // The value of `key` (any case), or null when it is not set.
  const string* find(const char* key) const;
  // Sets (or replaces) `key`; a replaced key keeps its place.
  void set(const char* key, const string& value, int line);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
  std::map<std::string, size_t> index_;  // upper-case key -> entries_
};

// The logical lines of a configuration or administration file: blank lines
// and lines whose first non-blank character is "#" are skipped, a line that
// ends in a backslash (blanks after it allowed) is joined with the next one.
class LineReader {
 public:
  // REQUIRES: `fp` stays open while the reader is used; it is not closed.
  LineReader(FILE* fp, const char* path) : fp_(fp), path_(path) {}
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next logical line into *line (no newline, blanks at both ends
  // removed) with the number of its first physical line in *lineNo. Returns
  // 1, 0 at the end of the file, or -1 with *err (caller deletes) for a
  // continuation at the end of the file or a read error.
  int next(string* line, int* lineNo, VdError** err);

 private:
  FILE* fp_;
  const char* path_;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  int physical_ = 0;
};

// "path:line: what: text" and a newline, the form of every error in a
// configuration or administration file. Severity 1; a new object the caller deletes.
VdError* fileLineError(const char* path, int line, const char* what, const char* text);

// Gives the host name that $(FULL_HOST) stands for while a file is read,
// from the keys set so far. $(HOST) is its first label.
using HostNamer = std::function<string(const KeyTable& sofar)>;

// Reads the configuration file `path` into *table (keys already in it
// stay, and may be replaced or extended by the file). Known keys are checked
// against their form (defaults.h); unknown keys are kept and logged at
// D_FULLDEBUG. $(KEY) takes an earlier key of the file, else the key's
// default value. Returns null on success, else a new VdError (caller
// deletes), "path:line: what: text" for a malformed line, an undefined or
// unterminated $(...) or a value of the wrong form, or the open error.
VdError* readConfigFile(const char* path, KeyTable* table, const HostNamer& host);

}  // namespace vd

#endif
