// The reading of a -f or -r category list from the command line, shared by
// the commands that take one (vdq, vdstatus): each names its categories
// through its own lookup.
#ifndef COMMANDS_VDQ_USER_FORMAT_LIST_H
#define COMMANDS_VDQ_USER_FORMAT_LIST_H

// A command's lookup of one category word (without its "%") against the
// first `count` codes already read: 0 with its code in *code, -2 with its
// code when that code is already among them, -1 with -1 when no category
// has that word.
using UserFormatLookup = int (*)(const char* word, const int* codes, int count, int* code);

// Reads the words at *argv that begin with "%" into `codes` (room for
// `room` entries; their number in *count), looking each up with `lookup`,
// and advances *argv past them. 0 when every word was accepted (a first
// word without "%" gives count 0 and 0); -1 when there is no word at all,
// or after an unknown word (3861-296) or a repeated one (3861-293), each
// printed as it is met. A list longer than `room` necessarily repeats or
// misnames a category: it is refused, and nothing past `room` is stored.
int GetUserFormatList(char*** argv, int* codes, int* count, UserFormatLookup lookup, int room);

#endif
