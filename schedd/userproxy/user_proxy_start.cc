// The user proxy's start: its command line, printer, configuration,
// streams, signals and end.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schedd/userproxy/proxy_temporaries.h"
#include "schedd/userproxy/vd_user_proxy.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/version_line.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/vd_stream.h"

VdUserProxy* VdUserProxy::theVdUserProxy = nullptr;

namespace {

// The SIGTERM handler's line, made before the handler is installed.
char g_sigterm_line[256];
size_t g_sigterm_length = 0;

// A whole positive decimal number that fits an int.
bool positiveNumber(const std::string& word, int* value) {
  if (word.empty() || word.size() > 10) return false;
  long long n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > INT_MAX) return false;
  *value = static_cast<int>(n);
  return true;
}

std::vector<std::string> wordsOf(const char* text) {
  std::vector<std::string> words;
  for (const char* p = text; *p;) {
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t");
    if (n == 0) break;
    words.emplace_back(p, n);
    p += n;
  }
  return words;
}

}  // namespace

VdUserProxy::VdUserProxy() : VdSingleNetProcess(0) { theVdUserProxy = this; }

VdUserProxy::~VdUserProxy() {
  removeTmpFile();
  delete in_;
  delete out_;
  delete in_fd_;
  delete out_fd_;
  delete[] submit_dir_;
  delete[] schedd_host_;
  files_to_read_.clear();
  files_to_write_.clear();
  files_to_delete_.clear();
  if (Printer::defPrinter() == printer_) Printer::setDefPrinter(nullptr);
  delete printer_;
  if (theVdUserProxy == this) theVdUserProxy = nullptr;
}

int VdUserProxy::initialize(int argc, char** argv) {
  program_path_ = argc > 0 && argv[0] ? argv[0] : "vduserproxy";
  const char* slash = strrchr(program_path_.c_str(), '/');
  program_name_ = slash ? slash + 1 : program_path_.c_str();
  MyName = program_name_.c_str();
  // Standard output carries records only: every line goes to standard
  // error, the usage and the log alike.
  printer_ = new VdPrinter(new PrinterToStderr(), D_ALWAYS);
  Printer::setDefPrinter(printer_);
  setsid();
  // The modes the proxy gives the files it creates apply as they are.
  umask(0);
  if (argc < 2) usage();
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (!word || word[0] != '-') continue;
    switch (word[1]) {
      case 'i':
        if (mode_ & kSecondProcess) usage();
        mode_ |= kFirstProcess;
        break;
      case 'f':
        if (mode_ & kFirstProcess) usage();
        mode_ |= kSecondProcess;
        break;
      case 'r':
        if (strlen(word) == 3) {
          // Only "-rw": "-r" and one other character is no option.
          if (word[2] != 'w' || (mode_ & kDelete)) usage();
          mode_ |= kWrite | kRead;
        } else {
          if (mode_ & (kDelete | kWrite)) usage();
          mode_ |= kRead;
        }
        break;
      case 'w':
        if (mode_ & (kDelete | kRead)) usage();
        mode_ |= kWrite;
        break;
      case 'd':
        if (mode_ & (kWrite | kRead)) usage();
        mode_ |= kDelete;
        break;
      case 'p':
        if (mode_ & (kDelete | kRead)) usage();
        mode_ |= kParse;
        readParseText(argc, argv);
        break;
      case 'v':
        // The version line is the one text for a person on standard output.
        vd::printVersionLine(program_name_.c_str(), nullptr);
        Printer::setDefPrinter(printer_);
        exit(kExitDone);
        break;
      default:
        usage();
    }
  }
  return 0;
}

// The daemon passes the whole parse text as one word after -i or -f:
// "-p <submit dir> <job number> <schedd host> <step count> [-w|-rw]".
// A text the proxy could not use in full is refused with the usage lines.
void VdUserProxy::readParseText(int argc, char** argv) {
  if (argc < 3 || !argv[2]) usage();
  const char* text = argv[2];
  parse_notes_.appendf("Received argv[2] %s\n", text);
  std::vector<std::string> words = wordsOf(text);
  if (words.size() < 5) usage();
  for (const std::string& w : words) {
    if (w.size() >= static_cast<size_t>(kTextLimit)) usage();
  }
  if (!positiveNumber(words[2], &job_number_) || !positiveNumber(words[4], &step_count_)) usage();
  // The second process's mode text repeats the values: it must fit whole.
  if (words[1].size() + words[3].size() + 32 >= static_cast<size_t>(kTextLimit)) usage();
  delete[] submit_dir_;
  delete[] schedd_host_;
  submit_dir_ = new char[kTextLimit];
  schedd_host_ = new char[kTextLimit];
  snprintf(submit_dir_, kTextLimit, "%s", words[1].c_str());
  snprintf(schedd_host_, kTextLimit, "%s", words[3].c_str());
  std::string sixth = words.size() > 5 ? words[5] : "";
  parse_notes_.appendf("Received %s %s %d %s %d %s\n", words[0].c_str(), submit_dir_, job_number_, schedd_host_,
                       step_count_, sixth.c_str());
  if (sixth == "-w") {
    if (mode_ & (kDelete | kRead)) usage();
    parse_notes_ += "setting copy_file_write\n";
    mode_ |= kWrite;
  } else if (sixth == "-rw") {
    if (mode_ & kDelete) usage();
    parse_notes_ += "setting copy_file_read and copy_file_write\n";
    mode_ |= kRead | kWrite;
  }
}

int VdUserProxy::config() {
  printer_->setLabel((mode_ & kFirstProcess) ? " vduserproxy(-i) " : " vduserproxy(-f) ");
  // Without a configuration the proxy still holds its conversation: the
  // daemon then hears why the work failed instead of a closed pipe.
  if (VdNetProcess::config() != 0) {
    dprintfx(D_ALWAYS, "%s: The configuration could not be read; the defaults apply.\n", program_name_.c_str());
  }
  initStdIO();
  if (mode_ & kFirstProcess) {
    debug_list_ = param("USERPROXY_DEBUG");
    if (debug_list_.length() > 0) set_debug_flags(debug_list_.c_str());
  } else {
    vd::applyCommandDebug(printer_);
  }
  // The command line is read before the log has its label and list.
  for (int at = 0; at < parse_notes_.length();) {
    int nl = parse_notes_.find('\n', at);
    dprintfx(D_MUSTER, "%s\n", parse_notes_.substr(at, nl - at).c_str());
    at = nl + 1;
  }
  return 0;
}

void VdUserProxy::initStdIO() {
  in_fd_ = new FileDesc(0);
  out_fd_ = new FileDesc(1);
  in_ = new VdStream(in_fd_, 4096, 4096);
  out_ = new VdStream(out_fd_, 4096, 4096);
  in_->decode();
  out_->encode();
  in_->setPeerVersion(121);
  out_->setPeerVersion(121);
  // A new stream already stands at the start of its first record.
  in_->skiprecord();
  out_->skiprecord();
}

void VdUserProxy::set_sigs() {
  snprintf(g_sigterm_line, sizeof g_sigterm_line, "%sReceived SIGTERM, exiting...\n",
           (mode_ & kFirstProcess) ? " vduserproxy(-i) " : " vduserproxy(-f) ");
  g_sigterm_length = strlen(g_sigterm_line);
  // The framework blocks every signal for a dispatcher the proxy never
  // runs: SIGTERM gets a handler of its own and is let through.
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = sigtermSignalHandler;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  sigaction(SIGTERM, &act, nullptr);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
}

void VdUserProxy::sigtermSignalHandler(int) {
  proxy::removeAllTemporaries();
  ssize_t w = ::write(2, g_sigterm_line, g_sigterm_length);
  (void)w;
  _exit(kExitSigterm);
}

void VdUserProxy::usage() {
  dprintfx(D_ALWAYS | D_NOHEADER, "Usage: %s [-v] [-i|-f] [-d|-r|-w|-rw] \n", program_name_.c_str());
  dprintfx(D_ALWAYS | D_NOHEADER, "This binary should only ever be invoked by the Vandl_schedd daemon.\n");
  exit(kExitUsage);
}

void VdUserProxy::exit(int status) {
  if (exiting_) return;
  exiting_ = 1;
  ::exit(status);
}

void VdUserProxy::removeTmpFile() {
  proxy::removeTemporary(proxy::kCurrentTemp);
  proxy::removeTemporary(proxy::kCommandFileTemp);
}

void VdUserProxy::atExit() {
  if (theVdUserProxy) removeTmpFile();
}

string VdUserProxy::modeText() const {
  char text[kTextLimit];
  text[0] = '\0';
  bool parse = (mode_ & kParse) && submit_dir_ && schedd_host_;
  if (parse && (mode_ & kRead) && (mode_ & kWrite)) {
    dprintfx(D_MUSTER, "BecomeUser creating -p and -rw flags.\n");
    snprintf(text, sizeof text, "-p %s %d %s %d -rw", submit_dir_, job_number_, schedd_host_, step_count_);
  } else if ((mode_ & kRead) && (mode_ & kWrite)) {
    snprintf(text, sizeof text, "-rw");
  } else if (parse && (mode_ & kWrite)) {
    dprintfx(D_MUSTER, "BecomeUser creating -p and -w flags.\n");
    snprintf(text, sizeof text, "-p %s %d %s %d -w", submit_dir_, job_number_, schedd_host_, step_count_);
  } else if (parse) {
    dprintfx(D_MUSTER, "BecomeUser creating -p flag.\n");
    snprintf(text, sizeof text, "-p %s %d %s %d", submit_dir_, job_number_, schedd_host_, step_count_);
  } else if (mode_ & kDelete) {
    snprintf(text, sizeof text, "-d");
  } else if (mode_ & kWrite) {
    snprintf(text, sizeof text, "-w");
  } else if (mode_ & kRead) {
    snprintf(text, sizeof text, "-r");
  }
  return string(text);
}
