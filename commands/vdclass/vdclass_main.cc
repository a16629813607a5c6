// vdclass: the job classes of a cluster, or of several clusters of a
// multicluster, with their limits and slots, from the central manager.
// Start-up, the command line and one pass per -X cluster.
#include "commands/support/cluster_passes.h"
#include "commands/support/command_frame.h"
#include "commands/support/fatal_messages.h"
#include "commands/support/word_lists.h"
#include "commands/vdclass/class_listing.h"
#include "commands/vdclass/class_state.h"
#include "commands/vdclass/vdclass_options.h"
#include "vdapi/client/api_process.h"
#include "vdapi/client/query_api.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/vd_error.h"

int main(int argc, char** argv) {
  using namespace vdclass;  // NOLINT: the command's own names
  // The quiet printer is made and bound to the catalogue but never made
  // the default: what the library says while the process object is made
  // reaches standard output.
  static vd::CommandFrame frame("vdclass", vd::kWithQuiet);
  if (Printer* p = frame.printers().out()) catd = p->catalogHandle();
  frame.checkAscii(argc, argv);
  answerFirstWord(argv, frame);

  VdclassOptions o;
  ReadOptions(argv, frame, o);
  clearConstrainedLists();
  if (ApiProcess::theApiProcess == nullptr) frame.build(frame.printers().out(), [] { return ApiProcess::create(1); });

  int status = 0;
  vd::ClusterPasses passes(o.clusters, o.X);
  while (passes.next()) {
    VD_element* query = vd_query(6);
    if (query == nullptr) InternalErrors();
    int rc = Selected_Classes != nullptr ? vd_set_request(query, 0x20, Selected_Classes, 0)
                                         : vd_set_request(query, 1, nullptr, 0);
    if (rc != 0) {
      vd_error(nullptr, 1);
      InternalErrors();
    }
    switch (DisplayClassInformation(query)) {
      case PassResult::kFailedLocal:
        frame.finish(1);
      case PassResult::kFailed:
        // The next pass follows, but the run is no success.
        status = 1;
        break;
      case PassResult::kEmpty:
        if (!o.X) frame.finish(0);
        break;
      case PassResult::kListed:
        break;
    }
    if (!passes.last()) dprintfx(0x3, "\n\n");
  }
  vd::freeWordList(Selected_Classes);
  frame.finish(status);
}
