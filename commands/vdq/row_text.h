// Rows built with printf formats into a string of any length, so a long
// last field prints whole.
#ifndef COMMANDS_VDQ_ROW_TEXT_H
#define COMMANDS_VDQ_ROW_TEXT_H

#include <string>

std::string rowf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appenders for the fixed rows, each writing what its printf conversion
// writes, without a format pass per row:
//   appendLeft  "%-<width>s"          (padded, never cut)
//   appendCut   "%-<width>.<width>s"  (cut to width bytes, padded)
//   appendInt   "%<width>d" (kRight), "%-<width>d" (kLeft), "%0<width>d" (kZero)
enum class IntAlign { kRight, kLeft, kZero };
void appendLeft(std::string& out, const char* text, int width);
void appendCut(std::string& out, const char* text, int width);
void appendInt(std::string& out, int value, int width, IntAlign align);

#endif
