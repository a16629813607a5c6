// vdmovejob: asks for one job to be moved to another cluster of a
// multicluster. The cluster name and the job id go to vd_move_job as
// typed; the library and the daemons check them.
#include <unistd.h>

#include "commands/support/command_frame.h"
#include "commands/support/command_printers.h"
#include "commands/support/usage_fragments.h"
#include "commands/support/usage_scan.h"
#include "vdapi/client/request_api.h"
#include "vdapi/log/dprintf.h"

namespace {

using vd::Frag;

constexpr const char* kProgram = "vdmovejob";

constexpr vd::CatalogEntry kClusterHelp =
    vd::catalogEntry(54, 1, "\n\n     Specifies a single cluster name that the job will be moved to.");
constexpr vd::CatalogEntry kJobHelp = vd::catalogEntry(54, 2, "\n\n     Specifies a job id to be moved.\n.");

void usage() {
  vd::printSynopsis(kProgram, {Frag::kUsage, Frag::kOpenBrace, Frag::kDashQuestion, Frag::kBar, Frag::kDashCapH,
                               Frag::kBar, Frag::kDashV, Frag::kBar, Frag::kDashCapC, Frag::kWordClusterName,
                               Frag::kDashJ, Frag::kWordJobId, Frag::kCloseBrace});
}

void extendedUsage() {
  usage();
  vd::printOptionsHelp(kProgram, {{Frag::kHelpQuestion},
                                  {Frag::kHelpCapH},
                                  {Frag::kHelpVersionOutputs},
                                  {Frag::kDashCapC, Frag::kWordClusterName, kClusterHelp},
                                  {Frag::kDashJ, Frag::kWordJobId, kJobHelp}});
}

}  // namespace

int main(int argc, char** argv) {
  vd::CommandFrame frame(kProgram, vd::kWithStderr);
  vd::startGetoptCommand(frame, argc, argv, usage);

  VdMoveJobParam record{nullptr, nullptr};
  int c;
  while ((c = getopt(argc, argv, "+v?HC:j:")) != -1) {
    switch (c) {
      case 'v':
        frame.version();
      case 'H':
        extendedUsage();
        frame.finish(0);
      case 'C':
        record.cluster_name = optarg;
        break;
      case 'j':
        record.job_id = optarg;
        break;
      default:
        vd::usageExit(frame, usage, 1);
    }
  }
  if (record.cluster_name == nullptr || record.job_id == nullptr) vd::usageExit(frame, usage, 1);

  VdMoveJobParam* requests[] = {&record, nullptr};
  VdError* error = nullptr;
  // What the library prints during the call goes to standard error; the
  // error object's messages to standard output.
  vd::CommandPrinters::use(frame.printers().err());
  int result = vd_move_job(330, &error, requests);
  vd::CommandPrinters::use(frame.printers().out());
  vd_error(&error, 1);
  delete error;
  frame.finish(result != 0 ? 1 : 0);
}
