// Display of elements and of whole expressions. The expression is first
// turned into a tree (indices into the element list) and then written by a
// loop with an explicit stack, so a deeply nested expression neither
// recurses nor copies its text once per level.
#include "vdapi/parse/expr_format.h"

#include <charconv>
#include <vector>

const char* vd::operatorText(Operator op) {
  switch (op) {
    case OP_ASSIGN:
      return "=";
    case OP_OR:
      return "||";
    case OP_AND:
      return "&&";
    case OP_NOT:
      return "!";
    case OP_EQ:
      return "==";
    case OP_NE:
      return "!=";
    case OP_LT:
      return "<";
    case OP_LE:
      return "<=";
    case OP_GT:
      return ">";
    case OP_GE:
      return ">=";
    case OP_ADD:
      return "+";
    case OP_SUB:
    case OP_NEG:
      return "-";
    case OP_MUL:
      return "*";
    case OP_DIV:
      return "/";
    default:
      return "";
  }
}

namespace {

const char* opText(Operator op) { return vd::operatorText(op); }

void appendScalar(string& out, const ELEM& e) {
  switch (e.type) {
    case vd::kElemName:
      out += e.s_val;
      break;
    case vd::kElemInt:
      out.appendf("%lld", e.i_val);
      break;
    case vd::kElemFloat:
      // The number as written keeps its digits; one built by hand has
      // none and gets the shortest form that reads back the same, with a
      // "." whatever the locale.
      if (!e.s_val.empty()) {
        out += e.s_val;
      } else {
        char buf[64];
        std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 1, e.f_val);
        *r.ptr = '\0';
        out += buf;
      }
      break;
    case vd::kElemString:
      out += '"';
      out += e.s_val;
      out += '"';
      break;
    case vd::kElemBool:
      out += e.i_val ? "T" : "F";
      break;
    case vd::kElemSet:
      out += '{';
      for (size_t i = 0; i < e.set.size(); i++) {
        if (i > 0) {
          out += ' ';
        }
        appendScalar(out, e.set[i]);
      }
      out += '}';
      break;
    case vd::kElemOp:
      out += opText(e.op);
      break;
    default:
      break;
  }
}

struct Node {
  int elem;          // index into the element list
  int left = -1;     // node index of the (only) operand of "!" or "-"
  int right = -1;
};

bool isUnaryOp(const ELEM& e) { return e.type == vd::kElemOp && (e.op == OP_NOT || e.op == OP_NEG); }
bool isBinary(const ELEM& e) { return e.type == vd::kElemOp && !isUnaryOp(e) && e.op != OP_ASSIGN; }
bool isOperation(const ELEM& e) { return e.type == vd::kElemOp; }

// Work of the writing loop: a node (wrapped in parentheses or not), or a
// literal piece of text.
struct Work {
  int node;          // -1 for a literal
  bool wrap;
  const char* text;
};

}  // namespace

string parse_display_elem(const ELEM* elem) {
  string out;
  if (elem != nullptr) {
    appendScalar(out, *elem);
  }
  return out;
}

string FormatExpression2(const EXPR* expr) {
  string out;
  if (expr == nullptr || expr->len() == 0) {
    return out;
  }
  int first = expr->isAssignment() ? 1 : 0;
  int last = expr->len() - (expr->isAssignment() ? 2 : 0);  // one past the value
  std::vector<Node> nodes;
  std::vector<int> operands;
  for (int i = first; i < last; i++) {
    const ELEM& e = expr->elems[i];
    if (e.type == vd::kElemEnd) {
      break;
    }
    Node n{i};
    if (isBinary(e)) {
      if (operands.size() < 2) {
        return string();
      }
      n.right = operands.back();
      operands.pop_back();
      n.left = operands.back();
      operands.pop_back();
    } else if (isOperation(e)) {
      if (!isUnaryOp(e) || operands.empty()) {
        return string();
      }
      n.left = operands.back();
      operands.pop_back();
    }
    nodes.push_back(n);
    operands.push_back(static_cast<int>(nodes.size()) - 1);
  }
  if (operands.size() != 1) {
    return string();
  }
  std::vector<Work> todo;
  todo.push_back({operands.back(), false, nullptr});
  while (!todo.empty()) {
    Work w = todo.back();
    todo.pop_back();
    if (w.node < 0) {
      out += w.text;
      continue;
    }
    const Node& n = nodes[w.node];
    const ELEM& e = expr->elems[n.elem];
    if (!isOperation(e)) {
      appendScalar(out, e);
      continue;
    }
    // Pushed in reverse: the last pushed is written first. "!" and the
    // unary "-" bind tighter than anything, so they need no parentheses
    // of their own.
    bool wrap = w.wrap && isBinary(e);
    if (wrap) {
      todo.push_back({-1, false, ")"});
    }
    if (isUnaryOp(e)) {
      todo.push_back({n.left, true, nullptr});
      todo.push_back({-1, false, opText(e.op)});
    } else {
      todo.push_back({n.right, true, nullptr});
      todo.push_back({-1, false, " "});
      todo.push_back({-1, false, opText(e.op)});
      todo.push_back({-1, false, " "});
      todo.push_back({n.left, true, nullptr});
    }
    if (wrap) {
      todo.push_back({-1, false, "("});
    }
  }
  return out;
}
