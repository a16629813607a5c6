#include "schedd/schedd_processes.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "vdapi/config/program_names.h"
#include "vdapi/base/text.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/proc/child_side.h"
#include "vdapi/proc/identity.h"

namespace {

// The user must exist here: the child could not take it.
int knownUser(const char* name, const char* what) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    dprintfx(D_ALWAYS, "%s: user %s is not known on this machine; the program is not started.\n", what, name);
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// Back to root, so the credentials can change; 0 or -1.
int becomeRoot() {
  if (geteuid() != 0 && seteuid(0) < 0) {
    vd::childPrintf(2, "Error: cannot set uid to %d. errno = %d\n", 0, errno);
    return -1;
  }
  return 0;
}

}  // namespace

// ---- TrackerProcess ----

int TrackerProcess::prepare() {
  if (knownUser(user_.c_str(), "TrackerProcess") != 0) return -1;
  return prepareCredentials(user_.c_str());
}

int TrackerProcess::takeIdentity(int* error) { return vd_linux_setpcred(user_.c_str(), error); }

int TrackerProcess::initialize() {
  if (becomeRoot() != 0) return -1;
  int error = 0;
  if (takeIdentity(&error) != 0) {
    vd::childPrintf(2, "Error: cannot set user to %s. errno = %d\n", user_.c_str(), error);
    return -1;
  }
  return 0;
}

void TrackerProcess::exec_failure() {
  int e = errno;
  char text[128];
  vd_linux_strerror_r(e, text, sizeof text);
  vd::childPrintf(2, "Error: exec of monitor process failed. errno = %d (%s)\n", e, text);
}

// ---- VandlProcess ----

int VandlProcess::prepare() {
  user_ = SorvaneUidName.c_str();
  note_failure_ = vd::debugEnabled(D_PCRED);
  if (knownUser(user_.c_str(), "VandlProcess") != 0) return -1;
  return prepareCredentials(user_.c_str());
}

int VandlProcess::takeIdentity(int* error) { return vd_linux_setpcred(user_.c_str(), error); }

int VandlProcess::initialize() {
  if (becomeRoot() != 0) return -1;
  int error = 0;
  if (takeIdentity(&error) != 0) {
    // Never run the program as root. The note goes to standard error,
    // which the creator reads into its log: no file of a root child.
    if (note_failure_) {
      vd::childPrintf(2, "DANGER, setpcred(%s, SorvaneCredOverride), FAILED with errno = %d.\n", user_.c_str(),
                      error);
    }
    abort();
  }
  return 0;
}

// ---- MusterVandlProcess ----

namespace {

// `word` as one single-quoted shell word.
std::string shellWord(const char* word) {
  std::string out = "'";
  for (const char* c = word; *c; ++c) {
    if (*c == '\'') {
      out += "'\\''";
    } else {
      out += *c;
    }
  }
  return out + "'";
}

}  // namespace

std::string MusterVandlProcess::commandLine(const char* path, char* const* argv) {
  // Security: the configured path is one word too: a blank or a shell
  // character in it must not run something else.
  std::string line = shellWord(path);
  if (!argv || !argv[0]) return line;
  for (char* const* a = argv + 1; *a; ++a) line += " " + shellWord(*a);
  return line;
}

int MusterVandlProcess::prepare() {
  int rc = VandlProcess::prepare();
  if (rc != 0) return rc;
  // Built here: the child of a threaded daemon must not allocate.
  command_ = commandLine(path(), argv());
  return 0;
}

int MusterVandlProcess::execIt() {
  execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
  return -1;
}
