// The exits of vdq's run: every one releases the printers first.
#ifndef COMMANDS_VDQ_VDQ_MAIN_H
#define COMMANDS_VDQ_VDQ_MAIN_H

[[noreturn]] void vdq_exit(int status);
// The version line, then status 0.
[[noreturn]] void vdq_version();

#endif
