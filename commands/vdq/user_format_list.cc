/*
 * Walks the percent words of a command line and collects the code the caller's lookup gives for
 * each, going on after a bad word so that one run reports them all.
 */
#include "commands/vdq/user_format_list.h"

#include "vdapi/config/program_names.h"
#include "vdapi/log/dprintf.h"

int GetUserFormatList(char*** argv, int* codes, int* count, UserFormatLookup lookup, int room) {
  *count = 0;
  char** word = *argv;
  if (word == nullptr || *word == nullptr) return -1;
  int result = 0;
  while (*word != nullptr && (*word)[0] == '%') {
    int code = -1;
    int rc = lookup(*word + 1, codes, *count, &code);
    if (rc == -1) {
      dprintfx(0x83, 15, 88, "%1$s: 3861-296 An invalid category associated with -f or -r option has been specified.\n",
               MyName);
      result = -1;
    } else if (rc == -2) {
      dprintfx(0x83, 15, 85, "%1$s: 3861-293 A duplicate category associated with -f or -r option has been specified.\n",
               MyName);
      result = -1;
    }
    if (*count < room) {
      // A rejected word takes an entry too, so the result, not the count, tells whether the list
      // is good.
      codes[(*count)++] = code;
    } else {
      result = -1;
    }
    ++word;
  }
  *argv = word;
  return result;
}
