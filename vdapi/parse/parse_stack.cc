/*
 * Pushes and pops at the back of one vector, so the operand pushed last comes out first; a pop
 * moves the operand out before removing its slot.
 */
#include "vdapi/parse/parse_stack.h"

#include <utility>

void parse_Push(ParseStack* stack, const char* text, int code) {
  if (stack == nullptr) {
    return;
  }
  ParseOperand op;
  op.text = text;
  op.code = code;
  stack->items.push_back(std::move(op));
}

int parse_Pop(ParseStack* stack, ParseOperand* out) {
  if (stack == nullptr || out == nullptr || stack->items.empty()) {
    return 0;
  }
  *out = std::move(stack->items.back());
  stack->items.pop_back();
  return 1;
}

void parse_FreeStack(ParseStack* stack) {
  if (stack != nullptr) {
    stack->items.clear();
  }
}
