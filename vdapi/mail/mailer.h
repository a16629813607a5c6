// Mailer: one mail, built line by line and sent once. The daemons make one
// per mail on the stack and drop it after send().
//
//   LocalMailer mail;
//   mail.initialize(recipients, "", "Vandrel Problem\n");
//   mail.append_line("%s\n", text);   // a finished text never as a format
//   mail.send();
//
// One thread uses a mailer.
#ifndef VDAPI_MAIL_MAILER_H
#define VDAPI_MAIL_MAILER_H

#include <cstdarg>

#include "vdapi/base/vd_string.h"

class Mailer {
 public:
  Mailer() = default;
  virtual ~Mailer() {}
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // Sets the addressees, their host and the subject; a mailer is
  // initialised once, before its lines. `recipients` holds user names,
  // each followed by one blank. `host` is the users' host ("" for this
  // one). Returns the number of addressees taken (0 when none could be).
  virtual int initialize(const string& recipients, const string& host, const string& subject) = 0;

  // Adds printf output to the body as it stands (give the newline in the
  // format). The format is always the caller's literal: the compiler
  // checks it, and texts from users or logs go in as "%s" arguments.
  void append_line(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Sends the mail. 0 when it was handed on; -1 when it was not (logged).
  virtual int send() = 0;

 protected:
  // Adds finished text to the body.
  virtual void appendText(const string& text) = 0;
};

#endif
