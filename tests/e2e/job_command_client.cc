// job_command_client <request> <name>: one job control request made
// straight through the library's command objects, around the commands and
// their early checks, and its answer printed as "answer <n>". For the
// tests that show the central manager decides every rule itself.
//
//   system-hold <step>   VdHoldCommand, system hold
//   release <step>       VdHoldCommand, release
//   favor-job <step>     VdFavorjobCommand, favour
//   favor-user <user>    VdFavoruserCommand, favour
//   flush <machine>      VdCancelCommand, the forced cancel
//   cancel <step>        VdCancelCommand
// Exit 0 with an answer, 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/vector.h"
#include "vdapi/client/daemon_connection.h"
#include "vdapi/client/job_command.h"
#include "vdapi/model/command_parms.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: job_command_client <request> <name>\n");
    return 2;
  }
  const char* request = argv[1];
  char* names[] = {argv[2], nullptr};
  auto is = [&](const char* what) { return strcmp(request, what) == 0; };
  int answer = 0;
  if (is("system-hold") || is("release")) {
    VdHoldCommand command("job_command_client");
    VdHoldParms parms;
    if (parms.setVdHoldParms(is("release") ? HOLD_TYPE_RELEASE : HOLD_TYPE_SYSTEM, nullptr, nullptr, names, nullptr) != 0) return 2;
    answer = command.sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  } else if (is("favor-job")) {
    VdFavorjobCommand command("job_command_client");
    VdFavorjobParms parms;
    if (parms.setVdFavorjobParms(VdFavorParms::kFavor, names, nullptr) != 0) return 2;
    answer = command.sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  } else if (is("favor-user")) {
    VdFavoruserCommand command("job_command_client");
    VdFavoruserParms parms;
    if (parms.setVdFavoruserParms(VdFavorParms::kFavor, names) != 0) return 2;
    answer = command.sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  } else if (is("flush")) {
    VdCancelCommand command("job_command_client");
    Vector<string> hosts(0, 5);
    hosts.insert(string(argv[2]));
    answer = command.sendTransaction(hosts);
  } else if (is("cancel")) {
    VdCancelCommand command("job_command_client");
    VdCancelParms parms;
    if (parms.setVdCancelParms(nullptr, nullptr, names, nullptr) != 0) return 2;
    answer = command.sendTransaction(&parms, vd::kApiNegotiator, nullptr);
  } else {
    fprintf(stderr, "job_command_client: no request \"%s\"\n", request);
    return 2;
  }
  printf("answer %d\n", answer);
  return 0;
}
