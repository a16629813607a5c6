// The mail settings the configuration gives: the mail program (MAIL) and
// the sender (the administrative user, VANDL_USERID). The configuration
// reader calls the setters whenever it reads the configuration; until
// then the defaults hold. Any thread.
#ifndef VDAPI_MAIL_MAIL_CONFIG_H
#define VDAPI_MAIL_MAIL_CONFIG_H

#include "vdapi/base/vd_string.h"

namespace vd {

constexpr const char* kDefaultMailProgram = "/usr/sbin/sendmail";
constexpr const char* kDefaultMailFrom = "vandl";

// The program LocalMailer runs; null or "" restores the default.
void setMailProgram(const char* path);
string mailProgram();

// The user named in "From:", who also runs the mail program when the
// daemon runs as root; null or "" restores the default.
void setMailFrom(const char* user);
string mailFrom();

}  // namespace vd

#endif
