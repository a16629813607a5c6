// Checks on what goes into a mail's argument vector and headers. The texts
// come from users (a job's notify_user, its name as the subject), so
// nothing of theirs may become an option of the mail program, a second
// command, or a header of its own.
#ifndef VDAPI_MAIL_MAIL_ADDRESS_H
#define VDAPI_MAIL_MAIL_ADDRESS_H

#include <string>
#include <vector>

#include "vdapi/base/vd_string.h"

namespace vd {

// A user name: one or more of A-Z a-z 0-9 . _ -, not beginning with "-".
bool isMailName(const char* text);
// A host name: one or more of A-Z a-z 0-9 . -
bool isMailHost(const char* text);

// Splits `recipients` (names separated by blanks or tabs) into addresses.
// A text holding any other control character is refused whole: a D_ALWAYS
// line, no address at all, so the mail is not sent.
// A plain name becomes "name@host" when `host` names another machine, and
// stays "name" for "" or this machine; "name@host" is taken as given. Each
// word that is not of these forms, and every plain name when `host` itself
// is not a host name, is refused with a D_ALWAYS log line and left out.
std::vector<std::string> mailAddresses(const char* recipients, const char* host);

// The text of a header line: each run of CR and LF becomes one blank, a
// tab a blank, every other control character (ESC, DEL, ...) is dropped,
// blanks at the end go, and the whole line "<name>: <text>" is cut to 998
// characters, the longest line a mail may have.
std::string headerLine(const char* name, const char* text);

}  // namespace vd

#endif
