// Readers of the lists a command takes from its command line: host names,
// plain words and job or step ids, and the splitter that turns ids into the
// two text lists the query and control calls take.
//
// Every reader takes the address of the command's argument pointer: on
// entry it points at the first word of the list; it is advanced past every
// word consumed, so the caller goes on parsing behind the list.
//
// Lists are malloc'ed arrays of strdup'ed words, always NULL-terminated:
// 129 zeroed slots at first, grown by 32 (the new 33 zeroed) whenever the
// count reaches the capacity. Id arrays grow the same way and always end
// with a record whose cluster is 0. The caller frees everything with
// free(). An allocation failure prints 3861-010 and returns no list.
// Single-threaded commands only.
#ifndef COMMANDS_SUPPORT_WORD_LISTS_H
#define COMMANDS_SUPPORT_WORD_LISTS_H

#include "vdapi/base/ids.h"

// Host names up to the end of the arguments or a word beginning with '-',
// each completed with adjustHostName. NULL at the end of the arguments (or
// on an allocation failure); an empty list when the current word begins
// with '-' (the pointer is then left there).
char** GetHosts(char*** argv);
// The same; *n is the number of names (0 on failure).
char** GetHosts2(char*** argv, int* n);

// As GetHosts, the words kept as typed.
char** GetStrings(char*** argv);
char** GetStrings2(char*** argv, int* n);

// Every word to the end of the arguments (words beginning with '-'
// included) read as ConvertToProcId reads them into *ids, a typed host
// completed from the cluster's hosts file first (docs/hosts.md), else as
// formFullHostname does. 1 on success (an empty
// argument list gives an empty array); a word that is no id prints 3861-232
// naming it, frees the array, sets *ids to NULL and returns 0; an
// allocation failure prints 3861-010 and returns 0.
int GetProcs(char*** argv, PROC_ID** ids);
// As GetProcs, but the list ends at the first word beginning with '-',
// where the pointer is left; *n is the number of records.
int GetProcs2(char*** argv, PROC_ID** ids, int* n);

// Splits the records of `ids` before the one whose cluster is 0 into step
// ids "host.job.step" (*steps) and job ids "host.job" (*jobs). Records with
// a negative cluster, no host, a host longer than 255 characters or a proc
// below -1 are dropped. Both lists are NULL (and 0 is returned) for a NULL
// array or one whose first record ends it. 1 on success; 0 after 3861-010
// on an allocation failure (both lists NULL).
int CreateSteplistJoblist(char*** steps, char*** jobs, PROC_ID* ids);
// The same with the two counts.
int CreateSteplistJoblist2(char*** steps, char*** jobs, PROC_ID* ids, int* nSteps, int* nJobs);

namespace vd {

// Frees a word list of the readers above and its words; null is fine.
void freeWordList(char** list);
// Frees an id array of GetProcs and its host names; null is fine.
void freeProcIds(PROC_ID* ids);
// A new list of the one word `word` (two slots, the second NULL); null
// after 3861-010 when memory runs out.
char** oneWordList(const char* word);

}  // namespace vd

#endif
