/*
 * Builds and sends the mail that tells a step's owner how the step ended. notifyUser puts a mailer
 * on its stack, composeMail decides whether the step is mailed and sets recipient and subject, and
 * mailJobCompletion writes the body line by line. Nothing is sent unless composeMail answers true.
 */
#include "commands/purge_schedd/purge_mail.h"

#include "commands/purge_schedd/purge_records.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/mail/step_mail.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"

namespace purge {

bool composeMail(PurgeStep& step, int id, int state, LocalMailer& mail) {
  Job* job = step.job();
  if (!job || job->apiFlag() == 1 || step.reconstructed()) return false;
  dprintfx(D_SCHEDD | D_NOHEADER, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n",
           step.id().c_str(), id, state, step.completionCode());
  // Tested after the trace, so the log also shows steps that this notification setting keeps from
  // being mailed.
  if (step.stepVars().notification() != NOTIFY_ALWAYS) return false;
  const string& notifyTo = step.stepVars().notifyUser();
  if (notifyTo.length() > 0) {
    mail.initialize(notifyTo + " ", string(""), job->name());
  } else {
    string owner = job->credential() ? job->credential()->userName() : string("");
    mail.initialize(owner + " ", job->submitHost(), job->name());
  }
  // Another id still returns true, with recipient and subject set but no body.
  if (id == kMailJobCompletion) mailJobCompletion(step, state, mail);
  return true;
}

void mailJobCompletion(PurgeStep& step, int state, Mailer& m) {
  Job* job = step.job();
  vd::stepHeading(m, step, false);
  vd::catalogLine(m, 30, "This job step was dispatched to run %d time(s).\n", step.dispatchCount());
  vd::catalogLine(m, 13, "Submitted at: %s", vd::ctimeText(job->queueTime()).c_str());
  if (step.startTime() != 0) vd::catalogLine(m, 14, "Started at: %s", vd::ctimeText(step.startTime()).c_str());
  vd::catalogLine(m, 47, "The job step was canceled by %s at: %s\n", "the Vandrel administrator",
                  vd::ctimeText(step.completionDate()).c_str());
  if (step.completionDate() != 0) {
    if (state == purge::kStepCompleted) {
      vd::catalogLine(m, 15, "Completed at: %s", vd::ctimeText(step.completionDate()).c_str());
    } else {
      vd::catalogLine(m, 16, "Exited at: %s", vd::ctimeText(step.completionDate()).c_str());
    }
    // Counts from submission, so waiting is included: queued at 1000, started at 1600 and
    // completed at 4600 gives 3600 seconds, not 3000.
    vd::mailFormatTime(m, "Real Time:", step.completionDate() - job->queueTime());
  }
}

void notifyUser(PurgeStep& step, int id, int state) {
  LocalMailer mail;
  if (composeMail(step, id, state, mail)) mail.send();
}

}  // namespace purge
