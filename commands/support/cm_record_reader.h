// The commands' reader of the active central manager record "Vandl_CM",
// which the master writes into its log directory (write_cm_rec).
#ifndef COMMANDS_SUPPORT_CM_RECORD_READER_H
#define COMMANDS_SUPPORT_CM_RECORD_READER_H

#include <stdio.h>

// Opens "<dir>/Vandl_CM" with fopen(path, mode) under umask 022 (the
// previous umask is restored). NULL for a NULL dir or when fopen fails.
// The path has no length limit of its own.
FILE* OpenCmFile(const char* dir, const char* mode);

// The first 256 bytes or fewer of the record, untrimmed, as a malloc'ed
// text (free with free()); NULL when the record cannot be opened or read.
char* ReadCmRec(const char* dir);

#endif
