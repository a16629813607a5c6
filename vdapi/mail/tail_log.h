// The end of the daemon's log in a mail to the administrators, so that
// the mail shows what led to it. VdNetProcess::tailLogIntoMail is this.
#ifndef VDAPI_MAIL_TAIL_LOG_H
#define VDAPI_MAIL_TAIL_LOG_H

class Mailer;

namespace vd {

constexpr int kTailLogLines = 20;

// Appends the last `lines` lines of the file the default printer writes
// (a log file: its output object's name is an absolute path) to `mailer`,
// each as text. Returns the number of lines appended: 0 without a mailer,
// a log file or lines.
int tailLogIntoMail(Mailer* mailer, int lines = kTailLogLines);

// The same for a given file.
int tailFileIntoMail(Mailer* mailer, const char* path, int lines = kTailLogLines);

}  // namespace vd

#endif
