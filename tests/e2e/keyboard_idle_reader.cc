// keyboard_idle_reader: prints "<machine> <KeyboardIdle>" for every machine
// the central manager in use knows, read through the library's C query
// interface (VD_GetMachineKbddIdle). Exit 0 when the central manager
// answered, 1 otherwise (the reason on stderr).
#include <stdio.h>
#include <stdlib.h>

#include "vdapi/client/query_api.h"

int main() {
  VD_element* q = vd_query(1);
  if (!q || vd_set_request(q, 1, nullptr, 0) < 0) {
    fprintf(stderr, "the machine query cannot be made\n");
    return 1;
  }
  int count = 0, status = 0;
  VD_element* m = vd_get_objs(q, 2, nullptr, &count, &status);
  if (!m) {
    fprintf(stderr, "no machine in the answer (status %d)\n", status);
    vd_deallocate(q);
    return 1;
  }
  for (; m; m = vd_next_obj(q)) {
    char* name = nullptr;
    int idle = -1;
    if (vd_get_data(m, VD_GetMachineName, &name) == 0 && vd_get_data(m, VD_GetMachineKbddIdle, &idle) == 0)
      printf("%s %d\n", name, idle);
    free(name);
  }
  vd_free_objs(q);
  vd_deallocate(q);
  return 0;
}
