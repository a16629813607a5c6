// The starter's command line and its start-up checks. Exit codes: 1 -v,
// 2 no -p value, 3 a -p value that is not a number, 4 a protocol other
// than 122, 5 an unknown option or a word longer than two characters,
// 9 a -c that differs from COMM (after mail to the administrators).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "starter/inbound.h"
#include "starter/starter.h"
#include "starter/starter_step.h"
#include "vdapi/config/configuration.h"
#include "vdapi/config/program_names.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/version_line.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/step.h"

namespace {

// string::isint: an optional sign and at least one digit, nothing else.
bool isInteger(const string& text) {
  const char* p = text.c_str();
  if (*p == '+' || *p == '-') ++p;
  // An empty text or a lone sign stops here: for "-" the pointer has already moved on to the
  // terminating zero.
  if (!*p) return false;
  for (; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

}  // namespace

int Starter::initialize(int argc, char** argv) {
  program_name_ = argc > 0 && argv[0] ? argv[0] : starterName;
  const char* slash = strrchr(program_name_.c_str(), '/');
  // base_name_ points into the buffer of program_name_, so program_name_ must not be changed after
  // this. "/usr/bin/starter" gives "starter".
  base_name_ = slash ? slash + 1 : program_name_.c_str();
  setsid();
  // With the mask cleared, files and sockets get exactly the modes the code asks for.
  umask(0);
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (!word || word[0] != '-') continue;
    // usage() ends the process, so parsing does not continue. A lone "-" passes this length test
    // but reaches the default case, because its second character is the terminating zero.
    if (strlen(word) > 2) usage();
    // Stays null only on paths that do not reach the assignment below: -r continues with the next
    // word, while -v and unknown options exit.
    string* target = nullptr;
    switch (word[1]) {
      case 'C':
        target = &core_dir_;
        break;
      case 'c':
        target = &comm_dir_;
        comm_given_ = true;
        break;
      case 'p':
        target = &protocol_;
        break;
      case 's':
        target = &step_id_;
        break;
      case 'r':
        recovery_ = 1;
        continue;
      case 'v':
        vd::printVersionLine(base_name_, nullptr);
        Printer::setDefPrinter(nullptr);
        exit(1);
        break;
      default:
        usage();
    }
    // An option in last place has no value. A trailing -c withdraws comm_given_, so config() skips
    // the directory comparison; a trailing -p leaves protocol_ empty, which config() ends with 2.
    // Otherwise the next word is taken as the value whatever it looks like: "-p -r" stores "-r"
    // and does not turn recovery on.
    if (i + 1 >= argc) {
      if (target == &comm_dir_) comm_given_ = false;
      break;
    }
    *target = argv[++i];
  }
  VdNetProcess::initialize(argc, argv);
  vd::fillStarterCommandTable(table_);
  return 0;
}

void Starter::usage() {
  // Options are read before the log is open: the line goes to standard
  // error then.
  if (!Printer::defPrinter()) Printer::setDefPrinter(new VdPrinter(new PrinterToStderr(), D_ALWAYS));
  dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-p int] [-v] [-c <directory>]\n", base_name_);
  exit(5);
}

int Starter::config() {
  // Installed before anything else here, so that steps allocated from now on come from
  // createStarterStep.
  Step::_allocFcn = StarterStep::createStarterStep;
  init_params();
  setCoreDumpHandlers();

  if (protocol_.length() == 0) {
    dprintfx(D_ALWAYS, "Startd protocol version was not passed. Exiting\n");
    exit(2);
  }
  dprintfx(D_STARTER, "Startd protocol version \"%s\" passed.\n", protocol_.c_str());
  // Checked before atoi, which turns text such as "abc" into 0 and would report it as a mismatch
  // (4) instead of a non-number (3).
  if (!isInteger(protocol_)) {
    dprintfx(D_ALWAYS, "Non-numeric startd protocol version\"%s\" was passed. Exiting\n", protocol_.c_str());
    exit(3);
  }
  // The numbers are compared, not the texts: "+122" and "0122" are both accepted as 122.
  if (atoi(protocol_.c_str()) != kProtocolVersion) {
    dprintfx(D_ALWAYS, "Startd protocol version \"%s\" does not match starter protocol version \"%d\". Exiting\n",
             protocol_.c_str(), kProtocolVersion);
    exit(4);
  }
  if (comm_given_) {
    dprintfx(D_STARTER, "Startd communication directory \"%s\" passed.\n", comm_dir_.c_str());
    // The texts must be identical; no path is normalized. "/var/comm/" against "/var/comm" counts
    // as a difference and ends the starter with 9.
    if (strcmp(comm_dir_.c_str(), commDirectory().c_str()) != 0) {
      reportCommDirError();
      dprintfx(D_ALWAYS, "Starter exiting\n");
      exit(9);
    }
  }
  // afs_SetPag: there is no AFS here.
  if (step_id_.length() == 0) enableOrphanTimer();
  dprintfx(D_ALWAYS, "%s ********** STARTER starting up ***********\n", step_id);
  return 0;
}

void Starter::reportCommDirError() {
  dprintfx(D_STARTER, "Reporting communication directory inconsistency to administrators.\n");
  string recipients;
  // VANDL_ADMIN may separate names with blanks, tabs or commas in any mix. The loop rebuilds the
  // list with one blank after each name: "root,  ops" becomes "root ops ".
  string admins = param("VANDL_ADMIN");
  const char* p = admins.c_str();
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == ',') ++p;
    const char* start = p;
    while (*p && *p != ' ' && *p != '\t' && *p != ',') ++p;
    // Separators at the end of the list leave start and p together on the terminating zero; the
    // test keeps an empty name out.
    if (p > start) {
      for (const char* q = start; q < p; ++q) recipients += *q;
      recipients += " ";
    }
  }
  LocalMailer mail;
  mail.initialize(recipients, string(""), string("Vandrel Problem\n"));
  const char* host = OfficialHostname.c_str();
  string lines[3];
  dprintfToBuf(lines[0], D_ALWAYS | D_NOHEADER,
               "The communication directory, \"%s\",  in use by startd on \"%s\", is inconsistent with the "
               "communication directory, \"%s\", specified by the \"COMM\" keyword in the configuration file.\n",
               comm_dir_.c_str(), host, commDirectory().c_str());
  dprintfToBuf(lines[1], D_ALWAYS | D_NOHEADER, "Starter processes cannot run on %s with this inconsistency.\n", host);
  dprintfToBuf(lines[2], D_ALWAYS | D_NOHEADER,
               "Either the \"COMM\" keyword in the configuration file must be changed, or Vandrel must be recycled "
               "on %s\n",
               host);
  for (const string& line : lines) {
    // The finished line is passed as an argument to "%s", not as the format, so a percent sign in
    // a directory name is printed as it stands. Log and mail get the same text.
    dprintfx(D_ALWAYS, "%s", line.c_str());
    mail.append_line("%s", line.c_str());
  }
  mail.send();
}
