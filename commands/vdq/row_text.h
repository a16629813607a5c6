// Rows built with printf formats into a string of any length, so a long
// last field prints whole.
#ifndef COMMANDS_VDQ_ROW_TEXT_H
#define COMMANDS_VDQ_ROW_TEXT_H

#include <string>

std::string rowf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif
