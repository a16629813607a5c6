/*
 * Builds the shared lines of step mails on top of Mailer::append_line. Catalogue lines are
 * formatted into a string before they reach the mailer, while the duration line goes to it
 * directly.
 */
#include "vdapi/mail/step_mail.h"

#include <stdarg.h>
#include <time.h>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/mailer.h"
#include "vdapi/model/step.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_vars.h"

namespace vd {

void catalogLine(Mailer& m, int number, const char* fmt, ...) {
  string text;
  va_list ap;
  va_start(ap, fmt);
  vformatMessage(text, D_NLS | D_NOHEADER, 20, number, fmt, ap);
  va_end(ap);
  m.append_line("%s", text.c_str());
}

// The int is widened into a time_t because ctime_r takes a pointer to one; it needs at least 26
// bytes of buffer.
string ctimeText(int t) {
  char buf[64];
  time_t tt = t;
  if (!ctime_r(&tt, buf)) return string("\n");
  return string(buf);
}

void stepHeading(Mailer& m, Step& step, bool notRunnable) {
  Task* master = step.masterTask();
  if (!master) {
    if (!notRunnable) catalogLine(m, 44, "\nInteractive Vandrel Job Step: %s\n", step.id().c_str());
    return;
  }
  if (notRunnable) {
    catalogLine(m, 1, "\nVandrel Job step: %s\n", step.id().c_str());
  } else {
    catalogLine(m, 1, "\nVandrel Job Step: %s\n", step.id().c_str());
  }
  TaskVars& tv = master->taskVars();
  catalogLine(m, 10, "\tExecutable: %s\n", tv.executable().c_str());
  catalogLine(m, 11, "\tExecutable arguments: %s\n", tv.execArgs().c_str());
}

// Splits by division and remainder: 93784 seconds give 1 day and 7384 left over, printed as "1
// 02:03:04" after the label.
void mailFormatTime(Mailer& m, const char* label, int seconds) {
  int days = seconds / 86400;
  int rest = seconds % 86400;
  m.append_line("%25s %3d %02d:%02d:%02d\n", label, days, rest / 3600, (rest % 3600) / 60, rest % 60);
}

}  // namespace vd
