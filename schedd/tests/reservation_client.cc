// The reservation calls as the user running it, through this machine's
// daemons. Run as a machine of a test cluster (its configuration in the
// environment).
//
//   reservation_client                 vd_make_reservation of one node for
//                                      30 minutes two hours from now
//   reservation_client change ID FILE  vd_change_reservation of ID with
//                                      the job command file FILE (code 10)
//
// Prints what the call gave, one "key=value" a line: rc, id (when one
// came back), error (the error's text, when there is one).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "vdapi/client/request_api.h"

namespace {

int make(VdError** err) {
  VdReservationParam p;
  if (vd_init_reservation_param(330, err, &p) != 0) {
    printf("rc=init\n");
    return 2;
  }
  time_t at = time(nullptr) + 7200;
  struct tm tm;
  localtime_r(&at, &tm);
  char start[32];
  strftime(start, sizeof start, "%m/%d %H:%M", &tm);
  int nodes = 1;
  p.start_time = start;
  p.duration = 30;
  p.data_type = 4;
  p.data = &nodes;
  int rc = vd_make_reservation(330, err, &p);
  printf("rc=%d\n", rc);
  if (p.ids != nullptr) {
    if (p.ids[0] != nullptr) printf("id=%s\n", p.ids[0]);
    for (char** i = p.ids; *i != nullptr; ++i) free(*i);
    free(p.ids);
  }
  return 0;
}

int change(char* id, char* file, VdError** err) {
  VdReservationChange byFile = {10, file};
  VdReservationChange* list[] = {&byFile, nullptr};
  // The call may replace the id with the full one: a malloc text.
  char* typed = strdup(id);
  printf("rc=%d\n", vd_change_reservation(330, err, &typed, list));
  free(typed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  VdError* err = nullptr;
  int status = 0;
  if (argc == 1) {
    status = make(&err);
  } else if (argc == 4 && strcmp(argv[1], "change") == 0) {
    status = change(argv[2], argv[3], &err);
  } else {
    fprintf(stderr, "usage: reservation_client [change ID FILE]\n");
    return 2;
  }
  if (err != nullptr) {
    std::string text = err->text();
    for (char& c : text)
      if (c == '\n') c = ' ';
    printf("error=%s\n", text.c_str());
    delete err;
  }
  return status;
}
