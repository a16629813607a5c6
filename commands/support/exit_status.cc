/*
 * Holds one process-wide exit status and gives stateless helpers that clamp option values and fold
 * results into a shell status.
 */
#include "commands/support/exit_status.h"

namespace {
int g_rc = 0;
}

void set_rc(int rc) { g_rc = rc; }
int get_rc() { return g_rc; }

int p_imax(int a, int b) { return a < 0 ? 0 : (a < b ? a : b); }
int z_imax(int a, int b) { return a < 0 ? -1 : (a < b ? a : b); }

int x_imax(int a, int b) {
  int low = b / -10;
  if (a < low) return low;
  return a < b ? a : b;
}

double p_dmax(double a, double b) { return a < 0 ? 0 : (a < b ? a : b); }

int vd::shellStatus(int result) {
  if (result == 0) return 0;
  int low = result & 0xff;
  // 257 gives 1, and -1 gives 255.
  return low == 0 ? 255 : low;
}
