// Telling a waiting checkpoint requester that its step ended before the
// checkpoint's outcome was known.
#include "schedd/checkpoint_transactions.h"
#include "schedd/lm_daemon.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/model/step.h"

// Builds a short-lived order from the requester details kept on the step and lets sendStartError
// turn it into the record that goes out, along the remote route if the step has one. A negative
// port means nobody is waiting, so the method leaves early. Setting the port to -1 at the end
// makes a second call for the same step do nothing.
void LmDaemon::tellCkptAPI(ScheddStep* s) {
  static const char* const kFn = "virtual void LmDaemon::tellCkptAPI(ScheddStep*)";
  Step* step = s->step();
  if (!step || step->ckptRequesterPort() < 0) return;
  ScheddCkptParms* order = new ScheddCkptParms();
  order->get_ref(kFn);
  order->stepId() = step->id();
  order->requesterHost() = step->ckptRequesterHost();
  order->setRequesterPort(step->ckptRequesterPort());
  if (RemoteCmdParms* route = step->ckptRemoteRoute()) order->setRemoteCmdParms(route->routeCopy());
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NOHEADER | D_NLS, 6, 17,
               "%s: Step %s terminated before checkpoint status could be determined.\n", dprintf_command(),
               step->id().c_str());
  order->sendStartError(text);
  order->rel_ref(kFn);
  // The requester is told once.
  step->setCkptRemoteRoute(nullptr);
  step->setCkptRequesterPort(-1);
}
