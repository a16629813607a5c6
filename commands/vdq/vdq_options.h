// vdq's command line: the usage and help texts, the option loop with its
// refusals, and the checks after it.
#ifndef COMMANDS_VDQ_VDQ_OPTIONS_H
#define COMMANDS_VDQ_VDQ_OPTIONS_H

#include "commands/vdq/format_list.h"
#include "common/simple_vector.h"
#include "vdapi/base/vd_string.h"

struct VdqOptions {
  // Options seen, in the option loop's sense (1 once given).
  int job_list = 0, u = 0, h = 0, c = 0, R = 0, s = 0, x = 0, w = 0, d = 0, b = 0, l = 0, f = 0, r = 0;
  int X = 0;
  int display_type = 0;
  int query_source = 0;
  char** job_ids = nullptr;
  int job_id_count = 0;
  char** step_ids = nullptr;
  int step_id_count = 0;
  char** hosts = nullptr;
  int host_count = 0;
  char** users = nullptr;
  int user_count = 0;
  char** classes = nullptr;
  int class_count = 0;
  char** reservations = nullptr;
  int reservation_count = 0;
  int formats[kVdqCategoryCount] = {};
  int format_count = 0;
  SimpleVector<string> clusters;
};

// The short usage; a status other than 0 ends the run with status 1.
void usage(int status);
// The usage and the extended help; ends the run with status 0.
[[noreturn]] void extended_usage();

// Reads argv[1..] into `o`, printing and ending the run on a refusal.
void ReadOptions(int argc, char** argv, VdqOptions& o);
// The checks and defaults after the loop, up to the printer switch.
void CheckOptions(VdqOptions& o);
// The checks after the standard-output printer became the default again.
void CheckListOptions(VdqOptions& o);

#endif
