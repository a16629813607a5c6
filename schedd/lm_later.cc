// Members that later families fill in (checkpoint answers). Until they
// land each logs one line and changes nothing.
#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"

void LmDaemon::tellCkptAPI(ScheddStep* step) {
  dprintfx(D_FULLDEBUG, "%s: the checkpoint requester of step %s is not told yet.\n",
           "virtual void LmDaemon::tellCkptAPI(ScheddStep*)", step->id().c_str());
}
