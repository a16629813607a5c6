/*
 * Prints a job's command file under a banner with its id, or one message when the job or the text
 * is missing.
 */
#include "commands/vdq/jcf_display.h"

#include "vdapi/log/dprintf.h"
#include "vdapi/model/job.h"

void DisplayUsersJCF(Job* job) {
  if (job == nullptr || job->commandFile().empty()) {
    dprintfx(0x83, 14, 3, "%1$s: There is currently no job status to report.\n", MyName);
    return;
  }
  dprintfx(0x83, 14, 684, "================== Job %1$s ==================\n", job->id().c_str());
  dprintfx(0x83, 14, 403, "%1$s", job->commandFile().c_str());
}
