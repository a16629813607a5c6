// Mail to the users about their steps and jobs. Every mail is built on the
// thread that decides it (which holds the step's lock) and sent by the one
// delivery thread (mail_delivery.h). Texts that come from a job, a user or
// the catalogue are always arguments of "%s", never a format; the mailers
// check the addresses and clean the subject (docs/mail.md).
#include <time.h>

#include <cstring>

#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/vd_cluster.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/cluster_mailer.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/mail/step_mail.h"
#include "vdapi/model/cluster_info.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/status.h"
#include "vdapi/model/step.h"
#include "vdapi/model/vd_machine.h"

namespace {

// Decides between local and remote mail. A null or empty name counts as this cluster, so a caller
// may dereference the pointer once the answer is false.
bool isOwnCluster(const string* cluster) {
  if (!cluster || cluster->length() == 0) return true;
  bool own = true;  // outside a multicluster every name is this cluster's
  if (VdCluster* c = VdCluster::this_cluster.load()) {
    if (VdMCluster* mc = c->getMCluster()) {
      own = strcmp(mc->name().c_str(), cluster->c_str()) == 0;
      // The name is compared before this reference is given back; mc must not be used after it.
      mc->rel_ref(0);
    }
  }
  return own;
}

// Whether any machine of the step carries an error-level message (every
// forced update sets one).
bool machineMarker(ScheddStep* s) {
  for (int i = 0; i < s->machineCount(); i++) {
    // A machine without a status is skipped and the search goes on.
    Status* st = s->machineStatus(i);
    if (st && st->messageFlag() > 1) return true;
  }
  return false;
}

}  // namespace

// Mails a ready-made text to a user. Unlike sendMail it does not ask mailWanted, so the user's
// notification setting has no say here.
void LmDaemon::sendRemoteMail(string& user, string& submitHost, string& subject, string& message, string* cluster) {
  dprintfx(D_MUSTER, "(MUSTER) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n",
           "virtual void LmDaemon::sendRemoteMail(string&, string&, string&, string&, string*)", user.c_str(),
           submitHost.c_str(), subject.c_str(), message.c_str());
  Mailer* mail = nullptr;
  if (isOwnCluster(cluster)) {
    mail = new LocalMailer();
  } else {
    // cluster cannot be null here, since isOwnCluster answers true for null.
    mail = new RemoteMailer(*cluster);
  }
  string recipients = user + " ";
  mail->initialize(recipients, submitHost, subject);
  mail->append_line("%s", message.c_str());
  // The mailer is handed over and neither used nor deleted here afterwards, because the delivery
  // thread sends it later.
  handOverMail(mail);
}

// Reports a state change through up to three channels: the Globus log file, the tracker and mail.
// Nothing is told for a step without a job or for a job whose apiFlag is 1. sendMail and
// mailJobCompletion use the job unchecked and rely on that test.
void LmDaemon::notifyUser(ScheddStep* s, int mail, int state) {
  Step* step = s->step();
  Job* job = step->job();
  if (!job || job->apiFlag() == 1) return;
  if (JobStep* js = dynamic_cast<JobStep*>(step)) {
    Vector<string>& env = js->stepVars().environment();
    // The match is by position: the marker must be the first environment entry, and the second
    // supplies the value. With "X=/tmp/log" second, writeGlobusLogFile gets "/tmp/log". Without a
    // second entry, or without '=' in it, nothing is written.
    if (env.size() > 0 && strcmp(env[0].c_str(), "GLOBUS_NOTIFY_USER=YES") == 0 && env.size() > 1) {
      const char* eq = strchr(env[1].c_str(), '=');
      if (eq) writeGlobusLogFile(eq + 1, s, state);
    }
  }
  bool tracker = step->tracker().length() > 0;
  switch (state) {
    case STATE_RUNNING:
      // A start is told to the tracker only; no mail goes out for it.
      if (tracker) invokeTracker(s, state);
      break;
    case STATE_COMPLETED:
    case STATE_REJECTED:
    case STATE_REMOVED:
    case STATE_VACATED:
    case STATE_NOT_RUN:
      if (tracker) invokeTracker(s, state);
      // The tracker has already been told by now. A step flagged as being removed, or one in NQS
      // mode, loses only the mail.
      if (!(s->flags() & SSTEP_REMOVING) && step->mode() != MODE_NQS) sendMail(s, mail, state);
      break;
    default:
      break;
  }
}

// Weighs the user's notification setting against the kind of mail and the state being told. A step
// that is not a JobStep has no such setting and is treated as NOTIFY_COMPLETE.
bool LmDaemon::mailWanted(ScheddStep* s, int mail, int state) {
  JobStep* js = dynamic_cast<JobStep*>(s->step());
  int notification = js ? js->stepVars().notification() : NOTIFY_COMPLETE;
  int code = s->step()->completionCode();
  switch (notification) {
    case NOTIFY_ALWAYS:
      return true;
    case NOTIFY_ERROR:
      // For a completed step only the low seven bits of the code count: 9 & 0x7f is 9 and gives a
      // mail, while 256 & 0x7f is 0 and gives none unless another condition holds.
      return mail == MAIL_NOT_RESTARTABLE || mail == MAIL_MAX_REJECTS || (state == STATE_COMPLETED && (code & 0x7f)) ||
             state == STATE_NOT_RUN || machineMarker(s);
    case NOTIFY_COMPLETE:
      // Differs from the error case in one point: a completed step is told whatever its code.
      return mail == MAIL_NOT_RESTARTABLE || mail == MAIL_MAX_REJECTS || state == STATE_COMPLETED ||
             state == STATE_NOT_RUN || machineMarker(s);
    default:
      // With any other setting even a step rejected too often causes no mail.
      return false;
  }
}

// Builds one mail in a fixed order: decide whether it is wanted, pick the mailer by the submitting
// cluster, address it, let the builder for the mail id write the body, then hand it over.
void LmDaemon::sendMail(ScheddStep* s, int mail, int state) {
  Step* step = s->step();
  dprintfx(D_SCHEDD, "sendMail : Step %s with MailId %d, state %d, and completion code %#.8x\n", s->id().c_str(), mail,
           state, step->completionCode());
  // Leaving here costs nothing, as no mailer has been allocated yet.
  if (!mailWanted(s, mail, state)) return;
  Job* job = step->job();
  Mailer* mailer = nullptr;
  string user;
  ClusterInfo* info = job->clusterInfo();
  // A step from another cluster is mailed to the user who submitted it there, not to the local
  // user its credential names.
  if (info && info->submittingCluster().length() > 0 && !isOwnCluster(&info->submittingCluster())) {
    dprintfx(D_MUSTER,
             "(MUSTER) sendMail: Processing remote step, setting user for mail to submitting user and creating "
             "RemoteMailer object.\n");
    mailer = new RemoteMailer(info->submittingCluster());
    user = info->submittingUser();
  } else {
    mailer = new LocalMailer();
    if (job->credential()) user = job->credential()->userName();
  }
  JobStep* js = dynamic_cast<JobStep*>(step);
  string notifyTo = js ? js->stepVars().notifyUser() : string("");
  // An address list given by the user replaces the user name, and the submit host is then left
  // empty. The choice between local and remote mailer made above still stands.
  if (notifyTo.length() == 0) {
    mailer->initialize(user + " ", job->submitHost(), job->name());
  } else {
    mailer->initialize(notifyTo + " ", string(""), job->name());
  }
  switch (mail) {
    case MAIL_NOT_RESTARTABLE:
      mailCompleteNonrestartable(s, *mailer, state);
      break;
    case MAIL_ENDED:
      mailJobCompletion(s, *mailer, state);
      break;
    case MAIL_CANNOT_RUN:
      mailJobNotRunnable(s, *mailer);
      break;
    case MAIL_MAX_REJECTS:
      mailJobMaxRejects(s, *mailer, state);
      break;
    default:
      break;
  }
  handOverMail(mailer);
}

// Records the reason on the step's first machine, then writes the ordinary completion mail. If
// that machine has no status, the mail goes out without the reason.
void LmDaemon::mailCompleteNonrestartable(ScheddStep* s, Mailer& m, int state) {
  Status* st = s->machineStatus(0);
  if (st) {
    // Only a status still in state 0 takes the step's completion code; one that has moved on keeps
    // its own exit status.
    if (st->state() == 0) {
      st->state(1);
      st->exitStatus(s->step()->completionCode());
    }
    // Must come before mailJobCompletion, which copies the machines' messages into the body.
    // mailWanted has already run, so this error message does not influence whether the present
    // mail is sent.
    st->setMessage(string("Non restartable completion state."), Status::MSG_ERROR);
  }
  mailJobCompletion(s, m, state);
}

// Writes the machines' messages, the dispatch and reject counts, the times and the resource usage.
// It also changes the step: the message of a canceled step is cleared once it has been printed.
void LmDaemon::mailJobCompletion(ScheddStep* s, Mailer& m, int state) {
  Step* step = s->step();
  Job* job = step->job();
  vd::stepHeading(m, *s->step(), false);
  for (int i = 0; i < s->machineCount(); i++) {
    Status* st = s->machineStatus(i);
    VdMachine* mach = s->machine(i);
    // Machines with nothing to say get no heading either.
    if (!st || !mach || st->messages().size() == 0) continue;
    vd::catalogLine(m, 29, "\tState for machine: %s\n", mach->name().c_str());
    for (int k = 0; k < st->messages().size(); k++) m.append_line("\t%s\n", st->messages()[k].c_str());
  }
  vd::catalogLine(m, 30, "This job step was dispatched to run %d time(s).\n", step->dispatchCount());
  vd::catalogLine(m, 31, "This job step was rejected by Starter %d time(s).\n", s->rejectCount());
  vd::catalogLine(m, 13, "Submitted at: %s", vd::ctimeText(job->queueTime()).c_str());
  if (step->startTime() != 0) vd::catalogLine(m, 14, "Started at: %s", vd::ctimeText(step->startTime()).c_str());
  // In this state the step's message holds the name of whoever canceled it.
  if (step->state() == STATE_REMOVE_PENDING) {
    vd::catalogLine(m, 47, "The job step was canceled by %s at: %s\n", step->message().c_str(),
                vd::ctimeText(step->completionDate()).c_str());
    step->message() = "";
  }
  // A zero completion date means no end is known, so both the end line and the real time are left
  // out.
  if (step->completionDate() != 0) {
    // The step's own state is changed only after its end is told: the
    // end being told is `state`.
    if (state == STATE_COMPLETED) {
      vd::catalogLine(m, 15, "Completed at: %s", vd::ctimeText(step->completionDate()).c_str());
    } else {
      vd::catalogLine(m, 16, "Exited at: %s", vd::ctimeText(step->completionDate()).c_str());
    }
    // Real time runs from queueing, not from the start: queued at 1000, started at 1600 and ended
    // at 1900 gives 900 seconds, waiting included.
    vd::mailFormatTime(m, "Real Time:", step->completionDate() - job->queueTime());
  }
  rusage64& u = step->stepRusage().usage();
  rusage64& su = step->starterRusage().usage();
  // Only whole seconds are used. User and system times of 1.9 seconds each are told as 1 and 1,
  // with a total of 2.
  vd::mailFormatTime(m, "Job Step User Time:", u.ru_utime.tv_sec);
  vd::mailFormatTime(m, "Job Step System Time:", u.ru_stime.tv_sec);
  vd::mailFormatTime(m, "Total Job Step Time:", u.ru_utime.tv_sec + u.ru_stime.tv_sec);
  m.append_line("\n");
  vd::mailFormatTime(m, "Starter User Time:", su.ru_utime.tv_sec);
  vd::mailFormatTime(m, "Starter System Time:", su.ru_stime.tv_sec);
  vd::mailFormatTime(m, "Total Starter Time:", su.ru_utime.tv_sec + su.ru_stime.tv_sec);
  m.append_line("\n");
}

void LmDaemon::mailJobNotRunnable(ScheddStep* s, Mailer& m) {
  vd::stepHeading(m, *s->step(), true);
  m.append_line("\n");
  m.append_line("%s", s->step()->message().c_str());
}

// Tells what became of a step rejected too often. A removed state decides first; otherwise the
// configuration tells a system hold from a user hold.
void LmDaemon::mailJobMaxRejects(ScheddStep* s, Mailer& m, int state) {
  Step* step = s->step();
  vd::stepHeading(m, *s->step(), false);
  // Read once, so the opening line and the hold time below name the same kind of hold.
  bool systemHold = param_has_value_ic("ACTION_ON_MAX_REJECT", "SYSTEM_HOLD");
  if (state == STATE_REMOVED) {
    vd::catalogLine(m, 49, "%s: Step %s has been canceled because it has been rejected %d time(s).\n", dprintf_command(),
                s->id().c_str(), s->rejectCount());
  } else if (systemHold) {
    vd::catalogLine(m, 55, "%s: Step %s has been put on system hold because it has been rejected %d time(s).\n",
                dprintf_command(), s->id().c_str(), s->rejectCount());
  } else {
    vd::catalogLine(m, 50, "%s: Step %s has been put on user hold because it has been rejected %d time(s).\n",
                dprintf_command(), s->id().c_str(), s->rejectCount());
  }
  // A negative index means there is no rejecting machine to quote, and the reason is left out.
  if (s->rejectIndex() >= 0) {
    Status* st = s->machineStatus(s->rejectIndex());
    if (st && st->messages().size() > 0) {
      vd::catalogLine(m, 12, "\nThe reason for the rejection is:\n\t%s", st->messages()[0].c_str());
      // The first message went out with the catalogue's heading, so the rest start at 1.
      for (int k = 1; k < st->messages().size(); k++) m.append_line("\t%s", st->messages()[k].c_str());
      m.append_line("\n");
    }
  }
  if (state == STATE_REMOVED) {
    vd::catalogLine(m, 24, "The job step was canceled at: %s\n", vd::ctimeText(step->completionDate()).c_str());
    vd::catalogLine(m, 26, "Please resubmit the job.\n");
    vd::catalogLine(m, 28, "Or contact your System Administrator.\n");
  } else {
    // A hold is dated with the moment the mail is built, whereas a cancellation uses the step's
    // completion date.
    string now = vd::ctimeText(static_cast<int>(time(nullptr)));
    if (systemHold) {
      vd::catalogLine(m, 43, "\nThe job step was put on system hold at: %s\n", now.c_str());
    } else {
      vd::catalogLine(m, 25, "\nThe job step was put on user hold at: %s\n", now.c_str());
    }
    vd::catalogLine(m, 27, "Use vdhold to release the job.\n");
    vd::catalogLine(m, 28, "Or contact your System Administrator.\n");
  }
}
