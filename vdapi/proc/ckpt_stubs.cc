/*
 * Does nothing to any process: the calls ignore their arguments and return 0, except getcrid,
 * which hands its pid back as an int.
 */
#include "vdapi/proc/ckpt_stubs.h"

int afs_SetPag() { return 0; }

int mkcrid(int flags) {
  (void)flags;
  return 0;
}

int setcrid(int crid) {
  (void)crid;
  return 0;
}

int getcrid(pid_t pid) { return static_cast<int>(pid); }

int restart(const char* ckpt_file, int crid, int flags, char* data, int length, const char* error_file) {
  (void)ckpt_file;
  (void)crid;
  (void)flags;
  (void)data;
  (void)length;
  (void)error_file;
  return 0;
}

int restart_wait() { return 0; }
