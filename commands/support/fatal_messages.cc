/*
 * Prints fixed messages through dprintfx; the fatal ones then call exit(1) directly, without going
 * through CommandFrame::finish().
 */
#include "commands/support/fatal_messages.h"

#include <stdlib.h>

#include "vdapi/log/dprintf.h"

void vd::printNoMemory() { dprintfx(0x83, 1, 9, "%1$s: 3861-010 Unable to allocate memory.\n", MyName); }

void InternalErrors() {
  dprintfx(0x83, 7, 32, "%1$s: 3861-176 Internal errors detected. Exiting.\n", MyName);
  exit(1);
}

void OutOfMemory() {
  vd::printNoMemory();
  exit(1);
}

void NewLine() { dprintfx(0x83, 15, 6, "%1$s\n", ""); }
