// vdhold: asks the central manager to put job steps on user or system
// hold, or to release them.
#include "commands/support/answer_report.h"
#include "commands/support/command_frame.h"
#include "commands/support/job_selection.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/job_command.h"
#include "vdapi/config/cluster_routing.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/command_parms.h"

namespace {

// The synopsis is repeated word for word at the top of extended_usage, so a changed option has to
// be edited in both texts.
void usage() {
  dprintfx(0x83, 12, 1,
           "%1$s: Usage: vdhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
           "[-h <hostlist>] [<joblist>] }\n",
           MyName);
}

void extended_usage() {
  dprintfx(0x83, 12, 2,
           "%1$s: Usage: vdhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] "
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
           " -q  Specifies quiet mode: no message is printed when the command has\n"
           "     or has not been sent. Refusals and failures are still printed.\n"
           "\n"
           " -s  Puts the jobs on system hold. Only a Vandrel administrator may use\n"
           "     this option.\n"
           "\n"
           " -r  Releases the jobs from hold. A job in both user hold and system\n"
           "     hold needs two releases, one for each hold. Only a Vandrel\n"
           "     administrator releases a system hold.\n"
           "\n"
           " -X <cluster_name>\n"
           "     The named remote cluster performs the request.\n"
           "\n"
           " -u <userlist>\n"
           "     Is a blank-delimited list of user names. When used with -h, only\n"
           "     the jobs of these users monitored on the machines of the hostlist\n"
           "     are held or released. When used alone, only the jobs of these\n"
           "     users monitored by the machine issuing the command are held or\n"
           "     released.\n"
           "\n"
           " -h <hostlist>\n"
           "     Is a blank-delimited list of machine names: all jobs monitored on\n"
           "     these machines are held or released (only his own jobs, for a\n"
           "     user who is no Vandrel administrator). With -u, the userlist\n"
           "     narrows the selection.\n"
           "\n"
           " <joblist>\n"
           "     Is a blank-delimited list of job ids of the form host.jobid.stepid:\n"
           "     host is the machine the job was submitted on (the default is the\n"
           "     local machine), jobid is required, and stepid names one step of\n"
           "     the job (the default is every step of the job).\n",
           MyName);
}

int init_params() { return 0; }

// Serves both the local and the remote path of main, so the text is the same when -X names another
// cluster.
void sent(vd::CommandFrame& frame) {
  dprintfx(0x83, 12, 3, "%1$s: Hold command has been sent to the central manager.\n", frame.program());
}

void notSent(vd::CommandFrame& frame) {
  dprintfx(0x83, 12, 6, "%1$s: 3861-231 Hold command has not been sent to the central manager.\n", frame.program());
}

// Left out of the printer list when the request goes to another cluster; main decides that.
void refused(vd::CommandFrame& frame) { frame.printAuthorityRefusal(); }

// Settings that adapt the shared readJobSelection to this command. The parsing itself is not done
// in this file, so a change in how vdhold reads its options starts with these fields.
vd::SelectionRules holdRules() {
  vd::SelectionRules r;
  r.holdOptions = true;
  r.passEmptyLists = true;
  r.defaultUserList = false;
  // Text for a cluster name and a userlist given without a hostlist. It is a string literal, so it
  // stays valid after the local rules object is gone.
  r.hostlistMissing = "The hostlist is not specified when the cluster name and the userlist are specified.";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame("vdhold", vd::kWithQuiet);
  frame.checkAscii(argc, argv);
  frame.earlyOptions(argc, argv, usage, extended_usage);
  VdHoldCommand* command = frame.build(frame.printers().quiet(), [&] { return new VdHoldCommand(frame.program()); });
  frame.readinessCheck();
  // Comes before the selection is read, so a failed check ends the run with status 1 whatever jobs
  // were named.
  if (frame.securityModeCheck(vd::SecurityCheck::kHold) != 0) frame.finish(1);
  command->verifyConfig();
  frame.takeHostName();
  init_params();

  vd::JobSelection selection;
  // Fills one object with everything the rest of main needs: hold type, users, hosts, job ids, the
  // quiet flag and the cluster. Unlike the favour commands, main has no word loop of its own.
  vd::readJobSelection(frame, holdRules(), argv, &selection);

  VdHoldParms parms;
  // Steps and whole jobs are passed as separate lists. The parameters are built once, before the
  // paths divide, so a local and a remote request carry the same selection.
  if (parms.setVdHoldParms(selection.holdType, selection.users, selection.hosts, selection.ids.steps,
                           selection.ids.jobs) != 0) {
    frame.usageExit(1);
  }
  // This branch has no return or else, so it depends on reportAnswer ending the run. If that call
  // came back, the same request would also be sent by sendTransaction below.
  if (selection.remote) {
    // The cluster name is passed as a pointer into selection, which lives until the end of main
    // and so outlasts the call.
    int answer = command->sendRemoteCommand(&parms, selection.cluster.c_str());
    // Another cluster's refusal names no group of this one; this cluster's
    // own name is a local request.
    const bool elsewhere = !isThisMyLocalCluster(string(selection.cluster.c_str()));
    // The third printer may be null here, and reportAnswer has to allow for that. If -X names this
    // very cluster, elsewhere is false and refused is passed as on the local path.
    vd::reportAnswer(frame, answer, selection.quiet, {sent, notSent, elsewhere ? nullptr : refused});
  }
  // Reached when selection.remote is false. The printer for refusals is always supplied here,
  // since the refusal concerns this cluster's own authority.
  int answer = command->sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  vd::reportAnswer(frame, answer, selection.quiet, {sent, notSent, refused});
}
