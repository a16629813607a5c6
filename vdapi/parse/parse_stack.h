// The operand stack of those who walk a postfix expression themselves (the
// Job Builder's reading of a requirements text back into its fields): each
// operand is a text with a code of the walker's choosing.
#ifndef VDAPI_PARSE_PARSE_STACK_H
#define VDAPI_PARSE_PARSE_STACK_H

#include <vector>

#include "vdapi/base/vd_string.h"

struct ParseOperand {
  string text;
  int code = 0;
};

// One walk's stack. Not shared between threads.
struct ParseStack {
  std::vector<ParseOperand> items;
};

// Pushes a copy of `text` (null is "") with `code`.
void parse_Push(ParseStack* stack, const char* text, int code);

// Takes the top operand into *out: 1, or 0 when the stack (or either
// argument) is null or the stack is empty, *out unchanged. A walker given
// a malformed list thus sees 0 rather than reading past the bottom.
int parse_Pop(ParseStack* stack, ParseOperand* out);

// Drops every operand; the stack can be used again. Null does nothing.
void parse_FreeStack(ParseStack* stack);

#endif
