// Mail to the administrators: obituaries of daemons, the call for help
// when a daemon restarts too often, and the master's other reports with
// the end of its own log. The log lines are read in-process: no shell
// and no temporary file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "master/master.h"
#include "master/master_util.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/mail/tail_log.h"

namespace {

// The last `lines` lines of `path` into `mail`, or the "Can't open" line
// (in the log as well) when the file cannot be read as a regular file.
void appendLogTail(LocalMailer& mail, const string& path, int lines) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and fstat
  // looks at the file actually opened, so a link, a directory or a device ends in the "Can't open"
  // line.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (fd >= 0) ::close(fd);
  if (!ok) {
    dprintfx(D_ALWAYS, "Can't open %s\n", path.c_str());
    mail.append_line("Can't open %s\n", path.c_str());
    return;
  }
  // A count of zero or less adds no lines, yet the file has been probed by then, so an unreadable
  // log is reported even so.
  if (lines > 0) vd::tailFileIntoMail(&mail, path.c_str(), lines);
}

}  // namespace

// Joins the words of VANDL_ADMIN with a space after each, the last one too: "root ops" gives "root
// ops ". With no administrators the result is empty, which callers test by its length before they
// build a mail.
string Master::adminRecipients() {
  std::vector<string> admins = splitWords(param("VANDL_ADMIN"));
  string out;
  for (const string& a : admins) out += a + " ";
  return out;
}

// `status` must be a raw wait status, since the wait macros take it apart. runDaemon holds the
// configuration read lock around this call, as the recipients are read through param.
void Master::obituary(int status, const string& daemon, const string& log) {
  dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
  string to = adminRecipients();
  if (publishObituaries && to.length() > 0) {
    dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(""), masterMessage(20, 32, "Vandrel Problem\n"));
    string first;
    // WTERMSIG means something only for a child ended by a signal, WEXITSTATUS only for one that
    // exited: raw status 9 reports signal 9, raw status 256 reports exit status 1.
    if (WIFSIGNALED(status)) {
      dprintfToBuf(first, D_ALWAYS | D_NOHEADER | D_NLS, 20, 33, "\"%s\" on \"%s\" died due to signal %d\n\n",
                   daemon.c_str(), localHost().c_str(), WTERMSIG(status));
    } else {
      dprintfToBuf(first, D_ALWAYS | D_NOHEADER | D_NLS, 20, 34, "\"%s\" on \"%s\" exited with status %d\n\n",
                   daemon.c_str(), localHost().c_str(), WEXITSTATUS(status));
    }
    // The finished text goes in through "%s", so a percent sign in a daemon or host name is not
    // taken for a conversion.
    mail.append_line("%s", first.c_str());
    string head;
    dprintfToBuf(head, D_ALWAYS | D_NOHEADER | D_NLS, 20, 35,
                 "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", obituaryLines, daemon.c_str());
    mail.append_line("%s", head.c_str());
    appendLogTail(mail, log, obituaryLines);
    string tail;
    dprintfToBuf(tail, D_ALWAYS | D_NOHEADER | D_NLS, 20, 36,
                 "\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", obituaryLines, daemon.c_str());
    mail.append_line("%s", tail.c_str());
    mail.send();
  }
  dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* daemon) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
  string to = adminRecipients();
  // The GSmonitor's endDaemon does not shut the master down for too many restarts, so the mail and
  // the log leave out the notice of termination for that daemon.
  bool gsmonitor = strcmp(daemon, gsmonitorName) == 0;
  if (to.length() > 0) {
    dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
    LocalMailer mail;
    mail.initialize(to, string(""), masterMessage(20, 32, "Vandrel Problem\n"));
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 37, "HELP!\n\n");
    mail.append_line("%s", text.c_str());
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 38,
                 "The Vandl_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n", localHost().c_str(),
                 restartsPerHour, daemon);
    mail.append_line("%s", text.c_str());
    if (!gsmonitor) {
      dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 39, "Vandrel will be terminated.\n");
      mail.append_line("%s", text.c_str());
    }
    mail.send();
  }
  // Logged with or without administrators, so the log tells of the limit even when no mail goes
  // out.
  dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", daemon);
  if (!gsmonitor) dprintfx(D_ALWAYS, "Vandrel will be terminated.\n");
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// The tail comes from the master's own log. With `lines` at 0, as cm_timeout passes it, the tail
// is left out together with its heading and closing line.
void Master::mail_to_admin(const string& subject, const string& first, int lines) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
  string to = adminRecipients();
  if (to.length() == 0) return;
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
  LocalMailer mail;
  mail.initialize(to, string(""), subject);
  mail.append_line("%s\n\n", first.c_str());
  if (lines > 0) {
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 35,
                 "***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, masterLog.c_str());
    mail.append_line("%s", text.c_str());
    appendLogTail(mail, masterLog, lines);
    dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 20, 36, "\n ***** End of the last %d lines of the \"%s\"  *****\n\n",
                 lines, masterLog.c_str());
    mail.append_line("%s", text.c_str());
  }
  mail.send();
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}
