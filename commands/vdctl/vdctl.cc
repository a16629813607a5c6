// vdctl: the administrator's control of the daemons of one machine, a
// named machine or every machine of the cluster. It starts the master
// (directly here, through the remote shell elsewhere), sends the master
// its control requests, the queue daemons their purges, lists versions and
// runs the queue daemon's purge tool. No command line goes through a
// shell: programs run with argument vectors, and the remote shell gets
// each word quoted for the shell at the far end.
#include <libgen.h>
#include <signal.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/support/arg_check.h"
#include "commands/vdctl/vdctl_run.h"
#include "common/simple_vector.h"
#include "vdapi/base/hosts.h"
#include "vdapi/client/control_command.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/log/version_line.h"
#include "vdapi/model/command_parms.h"
#include "vdapi/model/machine.h"
#include "vdapi/net/resolver.h"

namespace {

constexpr unsigned long long kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const char* const kName = "vdctl";

// Set by -q. It holds back the long usage and the progress lines; error messages are still
// printed.
int silent = 0;
Printer* out_printer = nullptr;
Printer* err_printer = nullptr;

void short_usage() {
  dprintfx(kMsg, 8, 7, "%1$s: Usage: vdctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n", kName);
}

void usage() {
  if (silent) return;
  dprintfx(kMsg, 8, 16,
           "%1$s: Usage: vdctl [-?] [-H] [-v] [-q] [-g | -h <hostname>] <keyword>\n"
           "\t-H means \"display usage\"\n"
           "\t-v means \"display command version\"\n"
           "\t-q means \"display error messages only\"\n"
           "\t-g means \"send command to all machines in the cluster\"\n"
           "\t-h means \"send command to <hostname>\"\n"
           "\n"
           "\tWhere <keyword> is one of\n"
           "\t\t\"version\"\n"
           "\t\t\"start [drained]\"\n"
           "\t\t\"stop\"\n"
           "\t\t\"recycle\"\n"
           "\t\t\"reconfig\"\n"
           "\t\t\"flush\"\n"
           "\t\t\"suspend\"\n"
           "\t\t\"drain [schedd | startd [<classlist> | allclasses]]\"\n"
           "\t\t\"resume [schedd | startd [<classlist> | allclasses]]\"\n"
           "\t\t\"purge <machinelist>\"\n"
           "\t\t\"capture <eventname>\"\n"
           "\t\t\"purgeschedd\"\n",
           kName);
}

// Does nothing, but a caught SIGINT interrupts a blocking call instead of ending the program.
void sigint_handler(int) {}

int set_sig_handler(int sig, void (*routine)(int)) {
  struct sigaction sa {};
  sa.sa_handler = routine;
  // Other signals wait while the routine runs. With no SA_RESTART in the flags, a blocking call
  // that the signal cuts short can return EINTR.
  sigfillset(&sa.sa_mask);
  sa.sa_flags = 0;
  return sigaction(sig, &sa, nullptr) == 0 ? 0 : -1;
}

void pause100ms() {
  struct timespec t = {0, 100000000};
  // nanosleep writes the time left back into t, so a signal after 40 ms leaves 60 ms for the next
  // round and the pause stays about 100 ms in all.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A host name as the resolver would take it: letters, digits, '.', '-'
// and '_' only.
bool isHostName(const char* s) {
  if (!s || !*s) return false;
  for (const char* p = s; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

[[noreturn]] void spawnPurgeSchedd(const std::string& host) {
  std::string schedd = param("SCHEDD").c_str();
  // dirname may write into its argument, so it gets a writable, zero-terminated copy. With SCHEDD
  // as /opt/v/bin/schedd the tool is /opt/v/bin/vdpurgeschedd.
  std::vector<char> buf(schedd.begin(), schedd.end());
  buf.push_back('\0');
  std::string tool = std::string(dirname(buf.data())) + "/vdpurgeschedd";
  int rc = vdctl::runProgram({tool, "-h", host});
  if (rc == vdctl::kNotRun) dprintfx(D_ALWAYS | D_NOHEADER, "%s: %s could not be run.\n", kName, tool.c_str());
  // A negative result does not fit an exit status and becomes 1; otherwise the tool's own status
  // is passed on, 3 as 3.
  exit(rc < 0 ? 1 : rc);
}

string localHost() {
  std::shared_ptr<vd::Configuration> cfg = vd::currentConfig();
  return cfg ? cfg->officialHostname() : string("");
}

}  // namespace

// Works in three stages: it checks the command line, then the configuration and the caller's
// right, and then carries out the keyword host by host. A refusal in the first two stages comes
// before any request is sent or any master started.
int main(int argc, char** argv) {
  MyName = kName;
  out_printer = new VdPrinter(new PrinterToStdout(), 0);
  out_printer->catalog("vandl.cat", kName, 0);
  err_printer = new VdPrinter(new PrinterToStderr(), 0);
  err_printer->catalog("vandl.cat", kName, 0);
  Printer::setDefPrinter(out_printer);
  vd::requireAsciiArguments(argc, argv, kName);
  // Looked for over the whole line first, because getopt stops at the keyword and also returns '?'
  // for a bad option. Since -q has not been read yet, it cannot silence this usage.
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage();
      exit(0);
    }
  }
  opterr = 0;
  bool all = false;
  std::string host_option;
  bool have_host = false;
  int c;
  // The leading + makes getopt stop at the first word that is no option, which is the keyword;
  // opterr is 0 because the program prints its own usage.
  while ((c = getopt(argc, argv, "+h:avgqs?H")) != -1) {
    switch (c) {
      case 'H':
        usage();
        exit(0);
      case 'v':
        vd::printVersionLine(kName, out_printer);
        exit(0);
      case 'q':
        silent = 1;
        break;
      case 'g':
        all = true;
        break;
      case 'h':
        host_option = optarg;
        have_host = true;
        break;
      // Known to getopt so that they get the long usage; an unknown letter gets the short one.
      case 'a':
      case 's':
        usage();
        exit(1);
      default:
        short_usage();
        exit(1);
    }
  }
  if (optind >= argc || strcmp(argv[optind], "-") == 0) {
    usage();
    exit(1);
  }
  // Options belong before the keyword: in stop -q the -q is left over here and refused.
  for (int i = optind; i < argc; ++i) {
    if (argv[i][0] == '-') {
      usage();
      exit(1);
    }
  }
  // Security: a host name goes into the remote shell's command line; one
  // that is not a host name is refused before anything is built.
  if (have_host && !isHostName(host_option.c_str())) {
    dprintfx(kMsg, 8, 14, "%1$s: 3861-188 Error allocating machine object for %2$s.\n", kName, host_option.c_str());
    exit(1);
  }
  const char* keyword = argv[optind];
  bool start = strcmp(keyword, "start") == 0;
  ControlCommand* control = nullptr;
  // For a start, what the construction prints goes to standard error. The default printer is put
  // back on both ways out, in the handler before the error is explained.
  if (start) Printer::setDefPrinter(err_printer);
  try {
    control = new ControlCommand(kName);
  } catch (VdError* e) {
    Printer::setDefPrinter(out_printer);
    e->explain(D_ALWAYS, 1);
    delete e;
    exit(1);
  }
  Printer::setDefPrinter(out_printer);
  string mech = param("SECURITY_MECHANISM");
  if (strcasecmp(mech.c_str(), "DCE") == 0 || param_has_value_ic("DCE_ENABLEMENT", "true")) {
    dprintfx(kMsg, 8, 28,
             "%1$s: 3861-190 DCE is enabled for this Vandrel cluster. However, %2$s is unable to determine your DCE "
             "identity. Your DCE credentials may have expired.\n",
             kName, kName);
    exit(1);
  }
  if (strcasecmp(mech.c_str(), "TQSEC") == 0) {
    for (const char* key : {"SEC_ADMIN_GROUP", "SEC_SERVICES_GROUP"}) {
      if (param(key).length() == 0) {
        dprintfx(kMsg, 8, 35,
                 "%1$s: 3861-191 %2$s is enabled for this Vandrel cluster. The %3$s keyword of the configuration file "
                 "must be assigned a value.\n",
                 kName, "TQSEC", key);
        exit(1);
      }
    }
  }
  // -1 means no configuration, -2 no administrators named and -3 a caller who is not one. A start
  // goes on in spite of -3, which the last test here excuses too; another non-zero value ends the
  // run without a message from here.
  int vc = control->verifyConfig();
  if (vc == -1) {
    dprintfx(kMsg, 1, 16, "%1$s: 3861-023 Could not obtain configuration data.\n", kName);
    exit(1);
  } else if (vc == -2) {
    dprintfx(kMsg, 1, 8, "%1$s: 3861-007 VANDL_ADMIN not specified in configuration file!\nNo administrator commands are permitted.\n",
             kName);
    exit(1);
  } else if (vc == -3 && !start) {
    dprintfx(kMsg, 1, 18, "%1$s: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n", kName);
    exit(1);
  } else if (vc != 0 && vc != -3) {
    exit(1);
  }
  string local = localHost();
  string target = local;
  char** ptp = nullptr;
  if (have_host) {
    // target takes the full name, and ptp gets it as a one-entry list. Without -h, ptp stays null
    // and target is this machine.
    target = host_option.c_str();
    formFullHostname(target);
    int one = 1;
    set_ptp_hostlist(&ptp, target.c_str(), &one);
  }
  CtlParms* parms = new CtlParms();
  parms->get_ref(nullptr);
  // Reads the keyword and its words from optind on into parms. The result is the operation, or a
  // negative code for one of the three refusals below.
  int op = parms->setCtlParms(argc, argv, optind);
  if (op == -2) {
    dprintfx(kMsg, 8, 9, "%1$s: 3861-182 The keyword %2$s is not valid.\n", kName, keyword);
    usage();
    exit(1);
  } else if (op == -3) {
    dprintfx(kMsg, 8, 12, "%1$s: 3861-185 No event name specified for capture. Command was not sent.\n", kName);
    usage();
    exit(1);
  } else if (op == -1) {
    dprintfx(kMsg, 8, 8, "%1$s: 3861-181 No machinelist specified for purge. Command was not sent.\n", kName);
    usage();
    exit(1);
  }
  // Does not return. It runs the tool once, for target, whether or not -g was given.
  if (op == CtlParms::PURGESCHEDD) spawnPurgeSchedd(target.c_str());
  // Class names are checked before anything is sent, and a result of 0, -1 or -2 ends the run with
  // 22. allclasses as the first word is no class name and skips the check.
  if ((op == CtlParms::DRAINCLASS || op == CtlParms::RESUMECLASS) && parms->classList().size() > 0 &&
      strcmp(parms->classList()[0].c_str(), "allclasses") != 0) {
    int rc = control->verifyClasses(parms, op == CtlParms::RESUMECLASS ? 1 : 0,
                                    (op == CtlParms::RESUMECLASS && ptp) ? ptp[0] : nullptr);
    if (rc == 0 || rc == -1 || rc == -2) exit(22);
  }
  std::vector<std::string> hosts;
  if (!all) {
    hosts.push_back(target.c_str());
  } else {
    SimpleVector<string> names;
    bool starting = op == CtlParms::START || op == CtlParms::START_DRAINED;
    // A start asks with 0 at once; other operations ask with 1 and fall back to 0 when that gives
    // no names.
    getClusterMachineNames(names, nullptr, nullptr, starting ? 0 : 1);
    if (names.size() == 0 && !starting) getClusterMachineNames(names, nullptr, nullptr, 0);
    for (int i = 0; i < names.size(); ++i) hosts.push_back(names[i].c_str());
  }
  // For these requests an interrupt no longer ends the program halfway through the hosts. The
  // operations left out keep the default, so Ctrl-C still ends them.
  if (op != CtlParms::START && op != CtlParms::START_DRAINED && op != CtlParms::VERSION && op != CtlParms::PURGE)
    set_sig_handler(SIGINT, sigint_handler);
  parms->user() = "";
  // The real uid, not the effective one: the record carries the user who ran the command.
  parms->setCtlUid(static_cast<int>(getuid()));
  std::string master = control->masterPath().c_str();
  std::string remote = param("REMOTE_SHELL").c_str();
  int failures = 0;
  for (const std::string& h : hosts) {
    if (op == CtlParms::PURGE) {
      int rc = control->sendTransaction(parms, ControlCommand::kQueueDaemon, h.c_str());
      if (rc == 0 || control->status() != 0) {
        dprintfx(kMsg, 8, 10, "%1$s: 3861-183 Error occurred sending %2$s command to %3$s\n", kName, keyword, h.c_str());
        failures++;
        // The status is read again after the next host's send, so this host's failure must not
        // remain in it.
        control->clearStatus();
      } else if (!silent) {
        dprintfx(kMsg, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", kName, keyword, h.c_str());
      }
    } else if (op == CtlParms::START || op == CtlParms::START_DRAINED) {
      if (!silent) dprintfx(kMsg, 8, 2, "%1$s: Attempting to start Vandrel on host %2$s\n", kName, h.c_str());
      SimpleVector<string> names;
      getClusterMachineNames(names, nullptr, nullptr, 0);
      // With no machine list there is nothing to check against and the start goes ahead. A host
      // missing from a list that exists is passed over without counting as a failure.
      if (names.size() > 0) {
        if (!Machine::get_machine(h.c_str())) {
          dprintfx(kMsg, 8, 14, "%1$s: 3861-188 Error allocating machine object for %2$s.\n", kName, h.c_str());
          failures++;
          continue;
        }
        bool listed = false;
        for (int i = 0; i < names.size(); ++i) listed = listed || vd::nameCompare(names[i].c_str(), h.c_str()) == 0;
        if (!listed) {
          dprintfx(kMsg, 8, 5, "%s: Host name %s not in machine list.\n", kName, h.c_str());
          dprintfx(kMsg, 8, 6, "%s: Not starting Vandrel on %s.\n", kName, h.c_str());
          continue;
        }
      }
      // The master's arguments, in the order -q, -d, -C. start drained with CORE_DIR as /var/core
      // gives -d -C /var/core; an empty directory or /tmp is not handed on.
      std::vector<std::string> words;
      if (silent) words.push_back("-q");
      if (op == CtlParms::START_DRAINED) words.push_back("-d");
      std::string core = param("CORE_DIR").c_str();
      if (!core.empty() && core != "/tmp") {
        words.push_back("-C");
        words.push_back(core);
      }
      int rc;
      // Only a sole target that is this machine is started directly. With -g and three machines,
      // the local one goes through the remote shell like the others.
      if (hosts.size() == 1 && vd::nameCompare(h.c_str(), local.c_str()) == 0) {
        std::vector<std::string> argvm = {master};
        argvm.insert(argvm.end(), words.begin(), words.end());
        rc = vdctl::runProgram(argvm);
      } else {
        rc = vdctl::runProgram(vdctl::remoteCommand(remote, h, master, words));
        pause100ms();
      }
      if (rc == vdctl::kNotRun) {
        dprintfx(kMsg, 8, 6, "%s: Not starting Vandrel on %s.\n", kName, h.c_str());
      } else if (rc != 0) {
        dprintfx(kMsg, 8, 10, "%1$s: 3861-183 Error occurred sending %2$s command to %3$s\n", kName, keyword, h.c_str());
        failures++;
      }
    } else if (op == CtlParms::VERSION) {
      // Unlike a start, this runs the local master directly even when it is one of several hosts.
      if (vd::nameCompare(h.c_str(), local.c_str()) == 0) {
        vdctl::runProgram({master, "-V"});
      } else {
        vdctl::runProgram(vdctl::remoteCommand(remote, h, master, {"-V"}));
      }
    } else {
      int rc = control->sendTransaction(parms, ControlCommand::kMaster, h.c_str());
      // Tested before the general failure, which a -3 would match too, so that a refused caller is
      // told the reason.
      if (control->status() == -3) {
        if (strcasecmp(mech.c_str(), "TQSEC") == 0) {
          dprintfx(kMsg, 8, 36,
                   "%1$s: 3861-193 %2$s is enabled for this Vandrel cluster. Only members of the %3$s group %4$s are "
                   "permitted to issue this command.\n",
                   kName, "TQSEC", "UNIX", param("SEC_ADMIN_GROUP").c_str());
        } else {
          dprintfx(kMsg, 1, 18, "%1$s: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n",
                   kName);
        }
        failures++;
        control->clearStatus();
      } else if (rc == 0 || control->status() != 0) {
        dprintfx(kMsg, 8, 10, "%1$s: 3861-183 Error occurred sending %2$s command to %3$s\n", kName, keyword, h.c_str());
        failures++;
      } else if (!silent) {
        dprintfx(kMsg, 8, 3, "%1$s: Sent %2$s command to host %3$s\n", kName, keyword, h.c_str());
      }
      // Leaves 100 ms before the next host, whether or not this request went through.
      if (op == CtlParms::RECYCLE || op == CtlParms::RECONFIG) pause100ms();
    }
  }
  // One counted failure is enough for 1, however many other hosts succeeded.
  exit(failures == 0 ? 0 : 1);
}
