// The status a command ends with, and the clamps its option readers use.
#ifndef COMMANDS_SUPPORT_EXIT_STATUS_H
#define COMMANDS_SUPPORT_EXIT_STATUS_H

// Stores / returns the exit status (0 at start). Single-threaded commands.
void set_rc(int rc);
int get_rc();

// 0 when a < 0, else the smaller of a and b.
int p_imax(int a, int b);
// -1 when a < 0, else the smaller of a and b.
int z_imax(int a, int b);
// a clamped to [b / -10, b] (integer division, truncating).
int x_imax(int a, int b);
// 0 when a < 0, else the smaller of a and b.
double p_dmax(double a, double b);

namespace vd {

// The exit status for a request's result: 0 for 0, else the result's low
// byte, which is what a shell sees, and 255 where that byte is 0, so that
// a failure (256, -256) never reads as success.
int shellStatus(int result);

}  // namespace vd

#endif
