// LocalMailer: delivers a mail on this machine through the mail program
// (vd::mailProgram(), "/usr/sbin/sendmail" unless MAIL says otherwise).
//
// Security: the program is run directly with the argument vector
// [program, "-oi", "--", address...], never through a shell; addresses are
// checked (mail_address.h) and a bad one is left out with a log line. The
// library writes the "From:", "To:" and "Subject:" headers itself, so no
// text of a user's can add a header; "-oi" keeps a body line "." from
// ending the mail early. When the daemon runs as root the program runs as
// the sender (vd::mailFrom()), or as "nobody" when that user does not
// exist here (logged once), never as root: without either it is not run.
#ifndef VDAPI_MAIL_LOCAL_MAILER_H
#define VDAPI_MAIL_LOCAL_MAILER_H

#include <string>
#include <vector>

#include "vdapi/mail/mailer.h"

class LocalMailer : public Mailer {
 public:
  LocalMailer() = default;

  // See Mailer::initialize. Addresses are checked here.
  int initialize(const string& recipients, const string& host, const string& subject) override;

  // Runs the mail program with the mail on its standard input, copies what
  // it prints into the log, and waits for it. 0 when it exited with 0; -1
  // when there is no addressee, it could not be started, it failed or it
  // did not finish within the stream time-out (it is then killed). Blocks
  // the calling thread, the thread control given up meanwhile.
  int send() override;

  // The whole mail as it goes to the program: headers, a blank line, the
  // body (ended by a newline).
  std::string text() const;
  // The checked addresses.
  const std::vector<std::string>& addresses() const { return addresses_; }

 protected:
  void appendText(const string& text) override;

 private:
  std::vector<std::string> addresses_;
  std::string subject_;
  std::string body_;
};

#endif
