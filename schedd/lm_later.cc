// Members that later families fill in (the end of a job, mail and the
// tracker, checkpoint answers and file names). Until they
// land each logs one line and changes nothing.
#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/step.h"

void LmDaemon::startStepsTerminatedThread(ScheddJob* job) {
  dprintfx(D_FULLDEBUG, "%s: job %s is not ended yet.\n", "virtual void LmDaemon::startStepsTerminatedThread(ScheddJob*)",
           job->job() ? job->job()->id().c_str() : "");
}

void LmDaemon::notifyUser(ScheddStep* step, int mail, int state) {
  dprintfx(D_FULLDEBUG, "%s: no mail %d for step %s in %s yet.\n", "virtual void LmDaemon::notifyUser(ScheddStep*, int, int)",
           mail, step->id().c_str(), Step::stateName(state));
}

void LmDaemon::tellCkptAPI(ScheddStep* step) {
  dprintfx(D_FULLDEBUG, "%s: the checkpoint requester of step %s is not told yet.\n",
           "virtual void LmDaemon::tellCkptAPI(ScheddStep*)", step->id().c_str());
}
