// Members that later families fill in (verification of stored steps, the
// application of a machine's report, the end of a job). Until they land
// each logs one line and changes nothing.
#include "schedd/lm_daemon.h"
#include "schedd/schedd_job.h"
#include "schedd/schedd_step.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/job_lm.h"

void LmDaemon::verifyJobStatus(ScheddStep* step) {
  dprintfx(D_FULLDEBUG, "%s: step %s is not verified yet.\n", "virtual void LmDaemon::verifyJobStatus(ScheddStep*)",
           step->id().c_str());
}

void LmDaemon::jobStatusCommand(ScheddStep* step, int index) {
  dprintfx(D_FULLDEBUG, "%s: the report of machine %d for step %s is not applied yet.\n",
           "virtual void LmDaemon::jobStatusCommand(ScheddStep*, int)", index, step->id().c_str());
}

void LmDaemon::startStepsTerminatedThread(ScheddJob* job) {
  dprintfx(D_FULLDEBUG, "%s: job %s is not ended yet.\n", "virtual void LmDaemon::startStepsTerminatedThread(ScheddJob*)",
           job->job() ? job->job()->id().c_str() : "");
}
