// The mail that tells a step's owner that the purge removed the step: its
// heading, how often it was dispatched, its times and its run time, each
// line from catalogue set 20 (vdapi/mail/step_mail.h). Only a step whose
// notification is "always" is mailed, as the queue daemon mails a removed
// step; a step of a job with an API process and a step rebuilt from the
// machines' run classes get none.
#ifndef COMMANDS_PURGE_SCHEDD_PURGE_MAIL_H
#define COMMANDS_PURGE_SCHEDD_PURGE_MAIL_H

class LocalMailer;
class Mailer;
class PurgeStep;

namespace purge {

// The kinds of mail; the purge sends only the end of a step.
enum MailId { kMailJobCompletion = 1 };

// Fills `mail` (not yet initialised) with the mail of `step` for `id`,
// the step's end being `state` (10: Removed): recipients, subject and
// body. False, `mail` untouched, when no mail is wanted. REQUIRES: the
// step's write lock.
bool composeMail(PurgeStep& step, int id, int state, LocalMailer& mail);

// The body of a step's end: heading, dispatch count, submission, start
// (when the step started), the cancel line, and with a completion time its
// end and the time from submission to end.
void mailJobCompletion(PurgeStep& step, int state, Mailer& mail);

// composeMail, then the mail is sent (the calling thread waits for the
// mail program). REQUIRES: the step's write lock.
void notifyUser(PurgeStep& step, int id, int state);

}  // namespace purge

#endif
