// The small texts every listing and the step analysis share: a step
// state's name in its two forms, a step id fitted to a column, a date in
// two lengths, a length cap, a run of blanks, and a requirement whose
// machine clause is made always true. Results not newly allocated live in
// a static buffer of the routine and are overwritten by its next call.
#ifndef COMMANDS_VDQ_STEP_TEXTS_H
#define COMMANDS_VDQ_STEP_TEXTS_H

#include <ctime>
#include <string>

struct VDQ_STEP;

// Bits of VDQ_STEP::flags the state names read.
constexpr int kVdqUserHold = 0x4;
constexpr int kVdqSystemHold = 0x8;
constexpr int kVdqMoveJobHold = 0x8000000;
constexpr int kVdqCheckpointing = 0x800000;

// The display text of `state`: `form` 1 the long name, any other value the
// two-letter one. *is_active is set for Pending, Starting and Running,
// *is_idle for the idle states 0 and 15 (both cleared first). `reason` is
// the step's preemption reason.
const char* GetStepStatus(int state, int flags, int form, int* is_active, int* is_idle, const std::string& reason);

// host.job.step of `step` (its host cut at the first dot), cut to exactly
// `width` characters when longer than width - 1.
const char* CreateIdString(const VDQ_STEP* step, int width, int host_width, int number_width);

// `text` itself when shorter than `length`, else a copy of its first
// `length` characters (at most 4095) in a static buffer.
const char* trunc_string(const char* text, int length);

// `*when` in local time: form 1 "mm/dd/yyyy HH:MM", else "mm/dd HH:MM".
const char* CreateTimeString(const time_t* when, int form);

// `count` blanks, no line end, plain through the default printer.
void PrintBlankSpaces(int count);

// A new copy (the caller frees it with free) of `requirement` whose first
// "Machine == machine.<name>" clause became "(T)" and blanks; null when
// there is no such clause.
char* ModifyMachineRequirement(const char* requirement);

#endif
