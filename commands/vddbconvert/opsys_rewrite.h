// The operating-system rewrite of vddbconvert -o: every comparison of the
// name OpSys with a string in a requirement or preference gets a new
// string, so a job queued for machines that report another system text can
// run on this cluster's.
#ifndef COMMANDS_VDDBCONVERT_OPSYS_REWRITE_H
#define COMMANDS_VDDBCONVERT_OPSYS_REWRITE_H

#include <string>

namespace vd {

// Replaces in `expr` the string operand of each comparison of OpSys (found
// without regard to case, as names are matched; not when a letter, digit,
// '_' or '.' stands before it, which makes it part of another name) by
// `quoted`, a string literal with its double quotes. The operator and the
// rest of the text stay as written; a comparison with anything but a
// string is left alone, and an operand without its closing quote is
// replaced up to the end. The number of operands replaced, with `expr`
// rewritten; -1, with `expr` unchanged, when the rewritten text would no
// longer scan as an expression (an "OpSys ==" inside a string literal).
int convertOpSys(std::string& expr, const std::string& quoted);

// True when `value` can stand inside a string literal: strings have no
// escapes, so a double quote or a control character cannot.
bool usableOpSysValue(const std::string& value);

}  // namespace vd

#endif
