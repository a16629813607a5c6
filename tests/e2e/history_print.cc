// history_print: prints each record of a job history file, one job a
// paragraph:
//
//   job node1.3 owner vdtest1 submitted 2026-12-27 08:30:01
//     step node1.3.0 Completed code 0 machines node1 start 2026-12-27 08:30:02 end 2026-12-27 08:30:04
//
// Times are UTC, "-" when not reached. The configuration in use
// (VANDL_CONFIG) names the cluster's machines. Exit 0 when the whole file was
// read (a torn last record is named and ends the file), 1 when it cannot
// be opened or holds something other than job records, 2 for a usage
// error.
#include <stdio.h>
#include <time.h>

#include <string>

#include "vdapi/client/api_process.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/step.h"

namespace {

std::string timeText(int t) {
  if (t <= 0) return "-";
  time_t when = t;
  tm parts{};
  gmtime_r(&when, &parts);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

std::string machinesOf(Step& step) {
  std::string names;
  UiLink<StepMachineList::AttributedAssociation>* cursor = nullptr;
  while (auto* a = step.machineList().list().next(cursor)) {
    if (a->object == nullptr) continue;
    names += (names.empty() ? "" : ",") + std::string(a->object->name().c_str());
  }
  return names.empty() ? "-" : names;
}

void printJob(Job& job) {
  Credential* cred = job.credential();
  printf("job %s owner %s submitted %s\n", job.id().c_str(), cred ? cred->userName().c_str() : "-",
         timeText(job.queueTime()).c_str());
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* s = job.firstStep(cursor); s != nullptr; s = job.nextStep(cursor)) {
    printf("  step %s %s code %d machines %s start %s end %s\n", s->id().c_str(), s->stateName(),
           s->completionCode(), machinesOf(*s).c_str(), timeText(s->startTime()).c_str(),
           timeText(s->completionDate()).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "Usage: history_print <job history file>\n");
    return 2;
  }
  // The cluster's configuration, when there is one, names its machines:
  // a step's machines are read back by name.
  try {
    ApiProcess::create(1);
  } catch (VdError* e) {
    fprintf(stderr, "history_print: %s\n", e->text());
    delete e;
  }
  HistoryReader reader;
  if (reader.open(argv[1]) != 0) {
    fprintf(stderr, "history_print: %s\n", reader.error().c_str());
    return 1;
  }
  for (;;) {
    Job* job = nullptr;
    int rc = reader.next(job);
    if (rc == 0) break;
    if (rc < 0) {
      fprintf(stderr, "history_print: %s\n", reader.error().c_str());
      return 1;
    }
    printJob(*job);
    vd::freeElement(job);
  }
  if (reader.tornTail()) printf("(the last record is cut short)\n");
  fflush(stdout);
  return 0;
}
