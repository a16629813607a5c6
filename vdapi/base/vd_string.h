// The system's own text type. Short texts (up to 23 characters) live inline,
// so the many small names and ids of the data model cost no allocation. A
// longer text's block pointer and capacity share the inline buffer's bytes
// (the length tells which is there), so a text costs 40 bytes: a queued
// job holds about fifty of them, most of them empty.
#ifndef VDAPI_BASE_VD_STRING_H
#define VDAPI_BASE_VD_STRING_H

#include <cstdarg>
#include <cstddef>

class string {
 public:
  static constexpr int kInline = 24;  // inline buffer, terminator included

  string();
  string(const char* text);  // null is taken as ""
  string(const char* text, int n);  // the first n characters (fewer if the text ends)
  explicit string(int value);
  explicit string(long long value);
  explicit string(unsigned long long value);
  string(const string& other);
  string(string&& other) noexcept;
  virtual ~string();

  string& operator=(const string& other);
  string& operator=(string&& other) noexcept;
  string& operator=(const char* text);

  string& operator+=(const string& other);
  string& operator+=(const char* text);
  string& operator+=(char c);
  string& operator+=(int value);

  // Never null; always terminated.
  const char* c_str() const { return onHeap() ? heap_.block : buf_; }
  int length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // True when the text is held in a heap block (more than 23 characters).
  bool onHeap() const { return length_ > kInline - 1; }
  char operator[](int i) const { return c_str()[i]; }

  // strcmp order; 0 means equal.
  int compare(const string& other) const;
  int compare(const char* text) const;

  // Characters [start, start + len); len -1 means to the end. Out of range gives "".
  string substr(int start, int len = -1) const;
  // Index of the first (last) occurrence of c, or -1.
  int find(char c, int from = 0) const;
  int rfind(char c) const;
  // Index of the first occurrence of text at or after from, or -1.
  int find(const char* text, int from = 0) const;

  // Replaces every occurrence of `from` (not empty) by `to`; returns the count.
  int replace(const char* from, const char* to);
  // Puts n blanks in front of every line.
  string& margin(int n);
  // Keeps only the field-th (from 1) field separated by sep; a missing field gives "".
  string& strcut(char sep, int field);
  // Cuts the text at its last sep (the separator goes too); no sep: unchanged.
  string& strtrunc(char sep);
  // True for an optional sign followed by one or more decimal digits ("0122" too).
  bool isint() const;
  // The value of the text as an int (atoi rules: "abc" is 0).
  int toInt() const;
  string& strlower();
  string& strupper();

  // printf into a new string; any length.
  static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Appends printf output.
  string& appendf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  void assignText(const char* text, int n);
  void reserveFor(int n);  // room for n characters, keeping the text
  void release();
  char* chars() { return onHeap() ? heap_.block : buf_; }

  struct HeapText {
    char* block;
    int capacity;  // characters the block holds, its terminator not counted
  };
  // Inline while length_ is at most 23, else heap_ (see onHeap).
  union {
    char buf_[kInline];
    HeapText heap_;
  };
  int length_;
};

string operator+(const string& a, const string& b);
string operator+(const string& a, const char* b);
string operator+(const char* a, const string& b);

inline bool operator==(const string& a, const string& b) { return a.compare(b) == 0; }
inline bool operator==(const string& a, const char* b) { return a.compare(b) == 0; }
inline bool operator!=(const string& a, const string& b) { return a.compare(b) != 0; }
inline bool operator!=(const string& a, const char* b) { return a.compare(b) != 0; }
inline bool operator<(const string& a, const string& b) { return a.compare(b) < 0; }

namespace vd {
// vprintf into a new string of any length; `ap` is consumed.
string vformatString(const char* fmt, va_list ap);
}  // namespace vd

#endif
