// The job command file of "vdsubmit -": standard input copied into a
// temporary file, and its removal at the end of the run.
#ifndef VDAPI_SUBMIT_STDIN_FILE_H
#define VDAPI_SUBMIT_STDIN_FILE_H

// Copies standard input to its end into a new file of mode 0600 in TMPDIR
// (/tmp when unset or empty), made with mkstemp. Returns its name
// (malloc'ed: the caller frees it), or null after printing why through
// the default printer; no file is left behind on failure.
//
// From the moment the file exists until rm_temp_file removes it, SIGINT,
// SIGTERM and SIGHUP first remove the file and then end the process as
// they would have (the earlier handlers come back with rm_temp_file). So
// a user who interrupts the typing of a job, or the wait for the queue
// daemon, leaves nothing in TMPDIR. One such file at a time; main thread.
char* write_stdin();

// Removes the file `name` made by write_stdin (null does nothing) and ends
// its removal on a signal. 0 when it is gone, -1 with errno set otherwise.
// The name stays the caller's.
int rm_temp_file(const char* name);

#endif
