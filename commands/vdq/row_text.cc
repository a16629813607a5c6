/*
 * Builds text rows in std::string, either through a printf format or by appending one padded
 * column at a time. The appenders add to the end of the caller's string, so columns come out in
 * call order and the caller adds the blanks between them.
 */
#include "commands/vdq/row_text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

std::string rowf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  // Most rows fit a line's buffer: one formatting pass; a longer one is
  // formatted again into its full length.
  char line[256];
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::string out;
  if (n > 0 && static_cast<size_t>(n) < sizeof line) {
    out.assign(line, static_cast<size_t>(n));
  } else if (n > 0) {
    // One extra byte holds the terminating NUL, which the resize after formatting drops again.
    out.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&out[0], out.size(), format, again);
    out.resize(static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void appendLeft(std::string& out, const char* text, int width) {
  size_t n = strlen(text);
  out.append(text, n);
  if (static_cast<int>(n) < width) out.append(static_cast<size_t>(width) - n, ' ');
}

void appendCut(std::string& out, const char* text, int width) {
  size_t n = strnlen(text, static_cast<size_t>(width < 0 ? 0 : width));
  out.append(text, n);
  if (static_cast<int>(n) < width) out.append(static_cast<size_t>(width) - n, ' ');
}

void appendInt(std::string& out, int value, int width, IntAlign align) {
  char digits[16];
  long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  int length = static_cast<int>(end - digits) + (value < 0 ? 1 : 0);
  int fill = width > length ? width - length : 0;
  if (align == IntAlign::kRight) out.append(static_cast<size_t>(fill), ' ');
  // The sign goes before the zeros but after right-aligning blanks: -5 in width 4 gives "-005" or
  // "  -5".
  if (value < 0) out += '-';
  if (align == IntAlign::kZero) out.append(static_cast<size_t>(fill), '0');
  out.append(digits, end);
  if (align == IntAlign::kLeft) out.append(static_cast<size_t>(fill), ' ');
}
