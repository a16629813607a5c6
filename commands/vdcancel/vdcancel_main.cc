// vdcancel: asks the central manager to cancel job steps, or, with -f, to
// take every step off machines that went down (administrators only).
#include "commands/support/answer_report.h"
#include "commands/support/command_frame.h"
#include "commands/support/job_selection.h"
#include "common/vector.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/job_command.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"

namespace {

void usage() {
  dprintfx(0x83, 5, 1,
           "%1$s: Usage: vdcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
           "[-h <hostlist>] [<joblist>] }\n",
           MyName);
}

// The synopsis repeats the text of usage() word for word, so a change to the options has to be
// made in both.
void extended_usage() {
  dprintfx(0x83, 5, 2,
           "%1$s: Usage: vdcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
           "[-h <hostlist>] [<joblist>] }\n"
           "\n"
           "Options:\n"
           "\n"
           " -?  Provides a short usage message.\n"
           "\n"
           " -H  Provides extended help information.\n"
           "\n"
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.\n"
           "\n"
           " -f <hostlist>\n"
           "     Forces all jobs running on the machines of the blank-delimited\n"
           "     hostlist to be vacated, and marks those machines \"Down\" in the\n"
           "     cluster. It is meant for administrators cleaning up after a machine\n"
           "     crashed for good, or left the cluster before its work quiesced.\n"
           "     Before such a machine is brought back, its spool and execute\n"
           "     directories must be cleared.\n"
           "\n"
           " -q  Specifies quiet mode: no message is printed when the command has\n"
           "     or has not been sent. Refusals and failures are still printed.\n"
           "\n"
           " -X <cluster_name>\n"
           "     Cancels the jobs in the named remote cluster.\n"
           "\n"
           " -u <userlist>\n"
           "     Is a blank-delimited list of user names. When used with -h, only\n"
           "     the jobs of these users monitored on the machines of the hostlist\n"
           "     are cancelled. When used alone, only the jobs of these users\n"
           "     monitored by the machine issuing the command are cancelled.\n"
           "\n"
           " -h <hostlist>\n"
           "     Is a blank-delimited list of machine names: the jobs monitored on\n"
           "     these machines are cancelled. Without -u, even when a Vandrel\n"
           "     administrator issues the command, only the jobs submitted by the\n"
           "     user issuing it are cancelled. With -u, the jobs both submitted by\n"
           "     the listed users and monitored on the listed machines are\n"
           "     cancelled.\n"
           "\n"
           " <joblist>\n"
           "     Is a blank-delimited list of job ids of the form host.jobid.stepid:\n"
           "     host is the machine the job was submitted on (the default is the\n"
           "     local machine), jobid is required, and stepid names one step of\n"
           "     the job (the default is every step of the job).\n",
           MyName);
}

int init_params() { return 0; }

// The program name is read from the frame when the message is printed, so after main renames the
// frame this line begins with "vdcancel -f".
void sent(vd::CommandFrame& frame) {
  dprintfx(0x83, 5, 3, "%1$s: Cancel command has been sent to the central manager.\n", frame.program());
}

void notSent(vd::CommandFrame& frame) {
  dprintfx(0x83, 5, 5, "%1$s: 3861-283 Cancel command has not been sent to the central manager.\n",
           frame.program());
}

// Wraps the frame's member function in a plain function, the form the message tables below take.
void notAnAdministrator(vd::CommandFrame& frame) { frame.printAdministratorRefusal(); }

// The two tables share the sent and not-sent messages and differ only in the refusal: a forced
// request is refused for want of administrator rights, an ordinary one for want of authority.
const vd::AnswerMessages kCancelAnswers = {sent, notSent, vd::printNotAuthorised};
const vd::AnswerMessages kForcedAnswers = {sent, notSent, notAnAdministrator};

// Settings for the option reader that this command shares: -f is accepted, and the message covers
// -X with -u but no -h.
vd::SelectionRules cancelRules() {
  vd::SelectionRules r;
  r.forcedOption = true;
  r.passEmptyLists = false;
  r.defaultUserList = true;
  r.hostlistMissing = "The hostlist must be specified when the cluster name and the userlist are specified.";
  return r;
}

}  // namespace

// The early options come first, so help needs neither a command object nor a ready system. The
// checks follow, then the selection is read, and only then is one of two requests sent: the forced
// one, which carries just a host list, or the ordinary one, which carries users, hosts, steps and
// jobs.
int main(int argc, char** argv) {
  vd::CommandFrame frame("vdcancel", vd::kWithQuiet);
  frame.checkAscii(argc, argv);
  frame.earlyOptions(argc, argv, usage, extended_usage);
  // The constructor runs inside frame.build, through the lambda, so the frame is in control while
  // the command is being made. The lambda captures by reference and is used only during this call.
  VdCancelCommand* command =
      frame.build(frame.printers().quiet(), [&] { return new VdCancelCommand(frame.program()); });
  frame.configurationCheck();  // without one the request fails on its own
  frame.readinessCheck();
  frame.takeHostName();
  init_params();

  // Filled in by readJobSelection and read by both requests below. Its lists are arrays ended by a
  // null.
  vd::JobSelection selection;
  vd::readJobSelection(frame, cancelRules(), argv, &selection);

  if (selection.forced) {
    // Every later message names the forced request; it always goes to
    // this cluster, whatever -X says.
    frame.rename("vdcancel -f");
    // The check follows the rename, so a refusal names "vdcancel -f", and precedes the request, so
    // nothing is sent for a caller who fails it.
    if (!frame.administratorCheck()) frame.finish(1);
    Vector<string> hosts(0, 5);
    // A null host list is accepted and leaves the vector empty. Each name is turned into a string
    // for the vector.
    for (char** h = selection.hosts; h != nullptr && *h != nullptr; ++h) hosts.insert(string(*h));
    // This block has no return of its own: if reportAnswer came back, control would run on into
    // the ordinary request below. Keep that in mind when changing how answers are reported.
    vd::reportAnswer(frame, command->sendTransaction(hosts), selection.quiet, kForcedAnswers);
  }

  VdCancelParms parms;
  // Steps and whole jobs are passed as separate lists, beside the users and hosts. A nonzero
  // result means the lists could not be taken, and the run ends with the usage text and status 1
  // before anything is sent.
  if (parms.setVdCancelParms(selection.users, selection.hosts, selection.ids.steps, selection.ids.jobs) != 0) {
    frame.usageExit(1);
  }
  // With a remote cluster selected the same parameters go out under that cluster's name; otherwise
  // they go to the negotiator. This sendTransaction takes the parameter block, unlike the forced
  // call above, which takes only hosts.
  int answer = selection.remote ? command->sendRemoteCommand(&parms, selection.cluster.c_str())
                                : command->sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  // Both routes give one answer code, so a single report with the ordinary messages covers local
  // and remote cancels.
  vd::reportAnswer(frame, answer, selection.quiet, kCancelAnswers);
}
