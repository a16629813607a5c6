/*
 * Turns recipients, a subject and a body into one mail text and feeds it to an external program.
 * initialize() has to come before send(), which gives up when no address was accepted. send() puts
 * the text in a memory file, starts the child, drains its output and only then waits and judges
 * the exit status. MailProcess picks the user in prepare() and switches to it in initialize().
 */
#include "vdapi/mail/local_mailer.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "vdapi/base/text.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/mail/mail_address.h"
#include "vdapi/mail/mail_config.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/proc/child_side.h"
#include "vdapi/proc/identity.h"
#include "vdapi/proc/process.h"
#include "vdapi/proc/process_manager.h"

namespace {

constexpr const char* kFallbackUser = "nobody";

std::once_flag fallback_logged;

// The mail program's process: as root it takes the sender's identity,
// looked up here in the parent.
class MailProcess : public Process {
 public:
  explicit MailProcess(const string& from) : from_(from) {}

 protected:
  // Sets user_ only once the credentials for that name were found. For a caller that is not root
  // it stays empty, and initialize() then changes no identity.
  int prepare() override {
    if (getuid() != 0) return 0;
    if (prepareCredentials(from_.c_str()) == 0) {
      user_ = from_;
      return 0;
    }
    // Security: never run the mail program as root. Without the sender's
    // user it runs as the unprivileged fallback, or not at all.
    std::call_once(fallback_logged, [this] {
      dprintfx(D_ALWAYS, "Mail: the sender user \"%s\" does not exist here; the mail program runs as %s.\n",
               from_.c_str(), kFallbackUser);
    });
    if (prepareCredentials(kFallbackUser) == 0) {
      user_ = kFallbackUser;
      return 0;
    }
    errno = ESRCH;
    return -1;
  }
  int initialize() override {
    umask(vd::kAdministrativeUmask);
    if (user_.empty()) return 0;
    int err = 0;
    return vd_linux_setpcred(user_.c_str(), &err) == 0 ? 0 : 1;
  }

 private:
  string from_;
  string user_;  // the identity to take, "" for none
};

}  // namespace

// Replaces the address list and returns how many were accepted, 0 when none was; the body is left
// alone.
int LocalMailer::initialize(const string& recipients, const string& host, const string& subject) {
  addresses_ = vd::mailAddresses(recipients.c_str(), host.c_str());
  subject_ = subject.c_str();
  return static_cast<int>(addresses_.size());
}

void LocalMailer::appendText(const string& text) { body_.append(text.c_str(), static_cast<size_t>(text.length())); }

std::string LocalMailer::text() const {
  std::string out;
  string from = vd::mailFrom();
  // A sender that fails the name check gives a mail without this header.
  if (vd::isMailName(from.c_str())) out += "From: " + std::string(from.c_str()) + "\n";
  std::string to;
  for (const std::string& a : addresses_) to += (to.empty() ? "" : ", ") + a;
  out += vd::headerLine("To", to.c_str()) + "\n";
  // The first newline ends the subject, the second makes the blank line that separates headers
  // from body.
  out += vd::headerLine("Subject", subject_.c_str()) + "\n\n";
  out += body_;
  if (!body_.empty() && body_.back() != '\n') out += '\n';
  return out;
}

int LocalMailer::send() {
  if (addresses_.empty()) {
    dprintfx(D_ALWAYS, "Mail: no valid recipient; the mail \"%s\" is not sent.\n", subject_.c_str());
    return -1;
  }
  string program = vd::mailProgram();
  std::string message = text();

  // The mail goes in through an unlinked in-memory file rather than a
  // pipe, so the program's own output can never block our writing.
  int mfd = memfd_create("vd-mail", MFD_CLOEXEC);
  if (mfd < 0) {
    dprintfx(D_ALWAYS, "Mail: cannot hold the mail text. errno = %d\n", errno);
    return -1;
  }
  FileDesc input(mfd);
  FileDesc* output[2];
  // Writing leaves the file offset at the end, and the child shares that offset: without the seek
  // back to 0 it would read an empty mail.
  if (input.write(message.data(), message.size()) < 0 || lseek(mfd, 0, SEEK_SET) != 0 || FileDesc::pipe(output) != 0) {
    dprintfx(D_ALWAYS, "Mail: cannot prepare the mail for %s. errno = %d\n", program.c_str(), errno);
    return -1;
  }

  std::vector<char*> argv;
  std::string opt_i = "-oi", dashes = "--";
  argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(opt_i.data());
  argv.push_back(dashes.data());
  // These point into the strings of addresses_, which must not change until the child is started.
  for (std::string& a : addresses_) argv.push_back(a.data());
  argv.push_back(nullptr);

  ProcessQueuedInterrupt::initStatics();
  MailProcess child(vd::mailFrom());
  // Output and errors share one pipe, so a single read loop collects both.
  FileDesc* fds[3] = {&input, output[1], output[1]};
  int pid = child.spawnv(nullptr, 3, fds, program.c_str(), argv.data());
  // Saved at once, since the delete and close below may change errno before it is logged.
  int start_err = errno;
  // While the parent holds this write end, reading the pipe would not reach end-of-file, even
  // after the child has exited.
  delete output[1];
  input.close();
  if (pid < 0) {
    delete output[0];
    char err_text[128];
    dprintfx(D_ALWAYS, "Mail: cannot start %s. errno = %d [%s]\n", program.c_str(), start_err,
             vd_linux_strerror_r(start_err, err_text, sizeof err_text));
    return -1;
  }
  string ignored;
  int read_rc = Process::reportStdErr(output[0], program.c_str(), 0, ignored);
  delete output[0];
  // After a failed read the child may still be running, and the wait without a limit below could
  // block for good.
  if (read_rc < 0) child.kill(SIGKILL);
  child.wait(-1);
  int status = child.waitStatus();
  // The exit code means something only after a normal exit, hence the order of the tests. An exit
  // code of 1 is logged as wait status 0x100.
  if (read_rc < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintfx(D_ALWAYS, "Mail: %s failed (wait status 0x%x); the mail \"%s\" may not be sent.\n", program.c_str(),
             static_cast<unsigned>(status), subject_.c_str());
    return -1;
  }
  return 0;
}
