// vd_make_reservation of one node for 30 minutes two hours from now, as
// the user running it, through this machine's queue daemon. Run as a
// machine of a test cluster (its configuration in the environment).
//
//   reservation_client
//
// Prints what the call gave, one "key=value" a line: rc, id (when one
// came back), error (the error's text, when there is one).
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "vdapi/client/request_api.h"

int main() {
  VdReservationParam p;
  VdError* err = nullptr;
  if (vd_init_reservation_param(330, &err, &p) != 0) {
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
  int rc = vd_make_reservation(330, &err, &p);
  printf("rc=%d\n", rc);
  if (p.ids != nullptr) {
    if (p.ids[0] != nullptr) printf("id=%s\n", p.ids[0]);
    for (char** i = p.ids; *i != nullptr; ++i) free(*i);
    free(p.ids);
  }
  if (err != nullptr) {
    std::string text = err->text();
    for (char& c : text)
      if (c == '\n') c = ' ';
    printf("error=%s\n", text.c_str());
    delete err;
  }
  return 0;
}
