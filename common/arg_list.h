// The argument vector of a program to start (execv form): the texts are
// copies owned by the list, ended by a null pointer. One thread at a time.
#ifndef COMMON_ARG_LIST_H
#define COMMON_ARG_LIST_H

#include <cstdlib>
#include <cstring>
#include <vector>

class ArgList {
 public:
  ArgList() : args_(1, nullptr) {}
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;
  ~ArgList() {
    for (char* a : args_) free(a);
  }

  // Appends a copy of the first `length` characters of `text` (fewer when
  // the text ends first). 0 on success; -1 for a null text or a negative
  // length, -2 when memory runs out; the list is unchanged on failure.
  // Callers add up the results, so any failure makes the sum negative.
  int add(const char* text, int length) {
    if (text == nullptr || length < 0) return -1;
    char* copy = strndup(text, static_cast<size_t>(length));
    if (copy == nullptr) return -2;
    args_.back() = copy;
    args_.push_back(nullptr);
    return 0;
  }

  // Appends each blank-separated word of `command` (blanks are spaces and
  // tabs; there is no quoting). 0 on success; -1 for a null text or one
  // without a word, -2 when memory runs out; nothing is appended on failure.
  int make(const char* command) {
    if (command == nullptr) return -1;
    size_t before = args_.size();
    for (const char* p = command; *p;) {
      p += strspn(p, " \t");
      size_t n = strcspn(p, " \t");
      if (n == 0) break;
      if (add(p, static_cast<int>(n)) != 0) {
        truncate(before);
        return -2;
      }
      p += n;
    }
    return args_.size() == before ? -1 : 0;
  }

  // Number of arguments.
  int count() const { return static_cast<int>(args_.size()) - 1; }

  // The arguments, ended by a null pointer (just the null for an empty
  // list). Valid until the next add or make, or the list's end.
  char* const* argv() const { return args_.data(); }

 private:
  void truncate(size_t size) {
    while (args_.size() > size) {
      free(args_[args_.size() - 2]);
      args_.pop_back();
      args_.back() = nullptr;
    }
  }

  std::vector<char*> args_;  // the texts, then a null pointer
};

#endif
