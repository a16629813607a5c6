/*
 * Implements a text type that keeps short texts inline and longer ones in a malloc block, with the
 * length alone telling which. Assignment from a text goes through assignText, and appending makes
 * room with reserveFor; length_ is set last in both, because onHeap() must still describe the old
 * storage while it is being replaced. Methods such as replace and margin build a new text and move
 * it in, so they may read the old one throughout. The printf-style methods share one formatter.
 */
#include "vdapi/base/vd_string.h"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

// Invariant: the text is on the heap exactly when it is longer than 23
// characters, so that the length alone tells whether buf_ or heap_ holds it.

string::string() : length_(0) { buf_[0] = '\0'; }

string::string(const char* text) : length_(0) {
  // length_ is already 0 here, so assignText sees an inline text and does not try to free an unset
  // pointer.
  buf_[0] = '\0';
  if (text) assignText(text, static_cast<int>(strlen(text)));
}

string::string(const char* text, int n) : length_(0) {
  buf_[0] = '\0';
  // strnlen reads at most n characters, so text needs no terminator when it holds that many. A
  // negative n gives "".
  if (text && n > 0) assignText(text, static_cast<int>(strnlen(text, n)));
}

string::string(int value) : string(static_cast<long long>(value)) {}

// A number's text (at most 20 characters) always fits inline; to_chars
// makes it without the cost of a format.
string::string(long long value) : length_(0) {
  // to_chars writes no terminator; the bound keeps the last byte free for it.
  char* end = std::to_chars(buf_, buf_ + kInline - 1, value).ptr;
  *end = '\0';
  length_ = static_cast<int>(end - buf_);
}

string::string(unsigned long long value) : length_(0) {
  char* end = std::to_chars(buf_, buf_ + kInline - 1, value).ptr;
  *end = '\0';
  length_ = static_cast<int>(end - buf_);
}

string::string(const string& other) : length_(0) {
  buf_[0] = '\0';
  assignText(other.c_str(), other.length_);
}

string::string(string&& other) noexcept : length_(0) {
  if (other.onHeap()) {
    heap_ = other.heap_;
    length_ = other.length_;
    // The block now belongs to this object. Length 0 makes the source inline, so its destructor
    // does not free the block again.
    other.length_ = 0;
    other.buf_[0] = '\0';
  } else {
    // An inline source keeps its text after the move; only a heap source is left empty.
    memcpy(buf_, other.buf_, other.length_ + 1);
    length_ = other.length_;
  }
}

string::~string() { release(); }

void string::release() {
  // The block must be freed before length_ is cleared, since onHeap() depends on it.
  if (onHeap()) free(heap_.block);
  length_ = 0;
  buf_[0] = '\0';
}

// Leaves the text (length_ unchanged) in a heap block of at least n
// characters; for n above 23 only, as the caller then sets a length above 23.
void string::reserveFor(int n) {
  if (n <= kInline - 1) return;
  if (onHeap() && n <= heap_.capacity) return;
  // Doubling keeps repeated appends cheap. An inline text that needs 100 characters gets 128 (32,
  // 64, 128); a block of capacity 40 that needs 50 gets 80.
  int cap = onHeap() ? heap_.capacity : 0;
  if (cap < 32) cap = 32;
  while (cap < n) cap *= 2;
  char* block;
  if (onHeap()) {
    block = static_cast<char*>(realloc(heap_.block, cap + 1));
  } else {
    block = static_cast<char*>(malloc(cap + 1));
    // The inline text must be copied out before heap_ is written below, because both use the same
    // bytes.
    if (block) memcpy(block, buf_, length_ + 1);
  }
  // heap_ is still unchanged here, so after the exception the old text is intact.
  if (!block) throw std::bad_alloc();
  heap_.block = block;
  heap_.capacity = cap;
}

// Sets the text to the n characters at text (which may point into this string).
void string::assignText(const char* text, int n) {
  if (n <= kInline - 1) {
    char* old = onHeap() ? heap_.block : nullptr;
    memmove(buf_, text, n);  // overwrites heap_, saved in old
    buf_[n] = '\0';
    // Freed only after the move, since text may lie in this block, as it does when strtrunc
    // shortens a long text.
    free(old);
  } else if (onHeap() && n <= heap_.capacity) {
    memmove(heap_.block, text, n);
    heap_.block[n] = '\0';
  } else {
    // The new block fits exactly, without spare room; only reserveFor allocates ahead.
    char* block = static_cast<char*>(malloc(n + 1));
    if (!block) throw std::bad_alloc();
    memcpy(block, text, n);
    block[n] = '\0';
    // The old block goes last: text may point into it, and a failed malloc must leave the old text
    // in place.
    if (onHeap()) free(heap_.block);
    heap_.block = block;
    heap_.capacity = n;
  }
  length_ = n;
}

string& string::operator=(const string& other) {
  if (this != &other) assignText(other.c_str(), other.length_);
  return *this;
}

string& string::operator=(string&& other) noexcept {
  if (this == &other) return *this;
  release();
  if (other.onHeap()) {
    heap_ = other.heap_;
    length_ = other.length_;
    other.length_ = 0;
    other.buf_[0] = '\0';
  } else {
    memcpy(buf_, other.buf_, other.length_ + 1);
    length_ = other.length_;
  }
  return *this;
}

string& string::operator=(const char* text) {
  if (!text) text = "";
  assignText(text, static_cast<int>(strlen(text)));
  return *this;
}

string& string::operator+=(const string& other) {
  string copy_if_self;
  const char* text = other.c_str();
  int n = other.length_;
  // Appending a text to itself needs a copy, because reserveFor may move the block or overwrite
  // the inline bytes that text points to.
  if (&other == this) {
    copy_if_self = other;
    text = copy_if_self.c_str();
  }
  int total = length_ + n;
  // A total of at most 23 implies that the present text is inline too, so buf_ can be used
  // directly.
  if (total <= kInline - 1) {
    memcpy(buf_ + length_, text, n);
    buf_[total] = '\0';
  } else {
    // With 20 characters plus 5, this moves the 20 into a block of capacity 32; the 5 follow at
    // index 20 and the terminator lands at 25.
    reserveFor(total);
    memcpy(heap_.block + length_, text, n);
    heap_.block[total] = '\0';
  }
  length_ = total;
  return *this;
}

string& string::operator+=(const char* text) {
  if (!text || !*text) return *this;
  string piece(text);  // text may point into this string
  return *this += piece;
}

string& string::operator+=(char c) {
  char piece[2] = {c, '\0'};
  if (c == '\0') return *this;
  return *this += piece;
}

string& string::operator+=(int value) { return *this += string(value); }

int string::compare(const string& other) const { return strcmp(c_str(), other.c_str()); }

int string::compare(const char* text) const { return strcmp(c_str(), text ? text : ""); }

string string::substr(int start, int len) const {
  if (start < 0 || start >= length_) return string();
  int avail = length_ - start;
  // Comparing len with what is left, rather than adding it to start, cannot overflow for a huge
  // len.
  if (len < 0 || len > avail) len = avail;
  return string(c_str() + start, len);
}

int string::find(char c, int from) const {
  if (from < 0) from = 0;
  const char* d = c_str();
  for (int i = from; i < length_; ++i)
    if (d[i] == c) return i;
  return -1;
}

int string::rfind(char c) const {
  const char* d = c_str();
  for (int i = length_ - 1; i >= 0; --i)
    if (d[i] == c) return i;
  return -1;
}

int string::find(const char* text, int from) const {
  // from may equal length_, where the search starts at the terminator; replace needs this after a
  // match at the very end. Unlike the character search, a negative from is refused.
  if (!text || from < 0 || from > length_) return -1;
  const char* hit = strstr(c_str() + from, text);
  return hit ? static_cast<int>(hit - c_str()) : -1;
}

int string::replace(const char* from, const char* to) {
  // An empty from would match at the same place forever.
  if (!from || !*from) return 0;
  if (!to) to = "";
  int fromLen = static_cast<int>(strlen(from));
  string out;
  int count = 0;
  int pos = 0;
  // The search resumes behind each match in the old text, so inserted text is not searched again.
  // Replacing "aa" by "b" in "aaa" gives "ba" and a count of 1.
  for (int hit; (hit = find(from, pos)) >= 0; pos = hit + fromLen) {
    out += string(c_str() + pos, hit - pos);
    out += to;
    ++count;
  }
  if (count == 0) return 0;
  out += c_str() + pos;
  *this = static_cast<string&&>(out);
  return count;
}

string& string::margin(int n) {
  if (n <= 0) return *this;
  string pad;
  for (int i = 0; i < n; ++i) pad += ' ';
  string out;
  bool lineStart = true;
  const char* d = c_str();
  for (int i = 0; i < length_; ++i) {
    // The blanks wait for a line's first character, so "a\nb\n" gets no padding after its last
    // newline and an empty text stays empty.
    if (lineStart) out += pad;
    out += d[i];
    lineStart = d[i] == '\n';
  }
  *this = static_cast<string&&>(out);
  return *this;
}

string& string::strcut(char sep, int field) {
  int start = 0;
  // Each pass skips one field. For field 2 of "a:b:c" the separator at 1 sets start to 2; the next
  // one, at 3, ends the field, leaving "b".
  for (int f = 1; f < field; ++f) {
    int at = find(sep, start);
    if (at < 0) {
      *this = "";
      return *this;
    }
    start = at + 1;
  }
  if (field < 1) {
    *this = "";
    return *this;
  }
  int end = find(sep, start);
  *this = substr(start, end < 0 ? -1 : end - start);
  return *this;
}

string& string::strtrunc(char sep) {
  int at = rfind(sep);
  // The source is this string's own text, which assignText allows; a result of 23 characters or
  // fewer moves back inline.
  if (at >= 0) assignText(c_str(), at);
  return *this;
}

bool string::isint() const {
  const char* d = c_str();
  int i = 0;
  if (d[0] == '-' || d[0] == '+') i = 1;
  // Refuses both the empty text and a sign standing alone.
  if (i >= length_) return false;
  for (; i < length_; ++i)
    if (!isdigit(static_cast<unsigned char>(d[i]))) return false;
  return true;
}

int string::toInt() const { return atoi(c_str()); }

string& string::strlower() {
  char* d = chars();
  // tolower is defined for unsigned char values and EOF only, so a negative char has to be
  // converted first.
  for (int i = 0; i < length_; ++i) d[i] = static_cast<char>(tolower(static_cast<unsigned char>(d[i])));
  return *this;
}

string& string::strupper() {
  char* d = chars();
  for (int i = 0; i < length_; ++i) d[i] = static_cast<char>(toupper(static_cast<unsigned char>(d[i])));
  return *this;
}

string vd::vformatString(const char* fmt, va_list ap) {
  va_list copy;
  // A text alone ("%1$s", "%1$s\n"), as the commands print each row, is
  // copied without a format pass; null prints as printf prints it.
  if (fmt[0] == '%' && fmt[1] == '1' && fmt[2] == '$' && fmt[3] == 's' &&
      (fmt[4] == '\0' || (fmt[4] == '\n' && fmt[5] == '\0'))) {
    va_copy(copy, ap);
    const char* text = va_arg(copy, const char*);
    va_end(copy);
    string out(text ? text : "(null)");
    if (fmt[4] == '\n') out += "\n";
    return out;
  }
  // vsnprintf uses up the list it is given, so the first pass takes a copy and ap stays fresh for
  // the second.
  va_copy(copy, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return string();
  // n leaves out the terminator: 255 characters still fit the local buffer, 256 need the heap.
  if (n < static_cast<int>(sizeof small)) return string(small, n);
  char* big = static_cast<char*>(malloc(n + 1));
  if (!big) throw std::bad_alloc();
  vsnprintf(big, n + 1, fmt, ap);
  string out(big, n);
  free(big);
  return out;
}

string string::format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string out = vd::vformatString(fmt, ap);
  va_end(ap);
  return out;
}

string& string::appendf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The piece is complete before this text changes, so the arguments may point into this string.
  string piece = vd::vformatString(fmt, ap);
  va_end(ap);
  return *this += piece;
}

string operator+(const string& a, const string& b) {
  string out(a);
  out += b;
  return out;
}

string operator+(const string& a, const char* b) {
  string out(a);
  out += b;
  return out;
}

string operator+(const char* a, const string& b) {
  // A null a starts the result as "", so it equals b.
  string out(a);
  out += b;
  return out;
}
