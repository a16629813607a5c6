// The lines of catalogue set 20 that every mail about a step shares: the
// queue daemon's mails to a step's owner and the purge tool's. Each line is
// formatted first (the catalogue's text when it reads the same arguments
// as the default) and then appended as text, so that nothing a job or the
// catalogue holds ever becomes a format.
#ifndef VDAPI_MAIL_STEP_MAIL_H
#define VDAPI_MAIL_STEP_MAIL_H

#include "vdapi/base/vd_string.h"

class Mailer;
class Step;

namespace vd {

// Set 20 number `number` with the default `fmt`, formatted and appended
// to `m` as text.
void catalogLine(Mailer& m, int number, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// ctime of `t`, with the line feed ctime ends with; "\n" when it cannot be
// formed. The "Submitted at: %s" lines rely on that line feed.
string ctimeText(int t);

// The step's heading: with a master task "\nVandrel Job Step: %s\n"
// (number 1; "\nVandrel Job step: %s\n" with `notRunnable`) and the
// master task's executable (10) and arguments (11); without one
// "\nInteractive Vandrel Job Step: %s\n" (44), or nothing with
// `notRunnable`.
void stepHeading(Mailer& m, Step& step, bool notRunnable);

// One duration line: `label` right-aligned in 25 columns, the whole days in
// three, then HH:MM:SS.
void mailFormatTime(Mailer& m, const char* label, int seconds);

}  // namespace vd

#endif
