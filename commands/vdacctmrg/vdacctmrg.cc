// vdacctmrg: collects the job (or, with -R, the reservation) history of
// every queue daemon of the cluster, or of the named machines, into one
// global history file. The transfer and the merge are AcctMrgCommand's;
// this program checks its options and the caller's rights, asks each host
// in turn and reports one line per host. The exit status is 1 when any
// host's history could not be collected, so a cron job or the monitor can
// tell that records stayed behind; every host is still asked.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands/support/arg_check.h"
#include "commands/support/command_printers.h"
#include "common/simple_vector.h"
#include "vdapi/base/hosts.h"
#include "vdapi/client/api_process.h"
#include "vdapi/config/admin_users.h"
#include "vdapi/config/cluster_hosts.h"
#include "vdapi/config/configuration.h"
#include "vdapi/history/acct_mrg_command.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/log/version_line.h"

namespace {

constexpr unsigned long long kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const char* const kName = "vdacctmrg";

vd::CommandPrinters* printers = nullptr;

[[noreturn]] void finish(int status) {
  printers->release();
  exit(status);
}

void usage() {
  dprintfx(kMsg, 3, 1, "%1$s: Usage: vdacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n", kName);
}

[[noreturn]] void extended_usage() {
  dprintfx(kMsg, 3, 8,
           "%1$s: Usage: vdacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n\nOptions:\n\n"
           " -?  Provides a short usage message.\n\n"
           " -H  Provides extended help information.\n\n"
           " -v  Outputs the name of the command, release number, service level,\n"
           "     service level date, and operating system used to build the command.\n\n"
           " -R  Collect reservation history rather than job history.\n\n"
           " -h  <hostlist>\n\n"
           "     Specifies a blank delimited list of machines from which to collect data.\n"
           "     The default is all machines in the Vandrel cluster.\n\n"
           " -d  <directory>\n\n"
           "     Specifies the directory to hold the new global history file. If not\n"
           "     specified, the directory specified in the GLOBAL_HISTORY keyword in the\n"
           "     configuration file is used.\n\n"
           "vdacctmrg merges individual machine history files together into a single\n"
           "history file named globalhist.YYYYMMDDHHmm or, if -R is used,\n"
           "reservation_globalhist.YYYYMMDDHHmm. By default, it collects data from\n"
           "all the machines identified in the administration file. To override the\n"
           "default, specify a machine or a list of machines using the -h flag.\n\n",
           kName);
  finish(0);
}

// The security mechanism in force, as its refusals name it: "TQSEC",
// "DCE", or null for none (every cluster here).
const char* mechanismName() {
  if (vd::dceSecurity() || vd::securityMechanism() == vd::SecurityMechanism::kDce) return "DCE";
  if (vd::securityMechanism() == vd::SecurityMechanism::kTqsec) return "TQSEC";
  return nullptr;
}

std::string adminGroup(const char* mechanism) {
  return param(strcmp(mechanism, "DCE") == 0 ? "DCE_ADMIN_GROUP" : "SEC_ADMIN_GROUP").c_str();
}

void printGroupRefusal(const char* mechanism) {
  dprintfx(kMsg, 8, 36,
           "%1$s: 3861-193 %2$s is enabled for this Vandrel cluster. Only members of the %3$s group %4$s are "
           "permitted to issue this command.\n",
           kName, mechanism, mechanism, adminGroup(mechanism).c_str());
}

void printNotAdministrator() {
  dprintfx(kMsg, 1, 18, "%1$s: 3861-025 Only the Vandrel administrator is permitted to issue this command.\n", kName);
}

// The configuration refusals of the mechanisms: an empty administrators'
// group ends the run before anything is asked.
void checkMechanismConfiguration() {
  const char* mechanism = mechanismName();
  if (mechanism == nullptr) return;
  bool dce = strcmp(mechanism, "DCE") == 0;
  if (adminGroup(mechanism).empty()) {
    const char* key = dce && vd::securityMechanism() != vd::SecurityMechanism::kDce ? "DCE_ADMIN_GROUP"
                                                                                      : "SEC_ADMIN_GROUP";
    dprintfx(kMsg, 8, 35,
             "%1$s: 3861-191 %2$s is enabled for this Vandrel cluster. The %3$s keyword of the configuration file "
             "must be assigned a value.\n",
             kName, mechanism, key);
    finish(1);
  }
}

void checkAdministrator(AcctMrgCommand& merge) {
  switch (merge.verifyConfig()) {
    case 0:
      return;
    case -1:
      dprintfx(kMsg, 1, 16, "%1$s: 3861-023 Could not obtain configuration data.\n", kName);
      break;
    case -2:
      dprintfx(kMsg, 1, 8,
               "%1$s: 3861-007 VANDL_ADMIN not specified in configuration file!\nNo administrator commands are "
               "permitted.\n",
               kName);
      break;
    case -3:
      printNotAdministrator();
      break;
    case -4:
      printGroupRefusal(mechanismName() ? mechanismName() : "DCE");
      break;
    default:
      return;
  }
  finish(1);
}

// Reports one host's transfer; true when its history was collected or it
// had none to give.
bool reportHost(const AcctMrgCommand& merge, const std::string& host) {
  switch (merge.status()) {
    case AcctMrgCommand::kTransferred:
      dprintfx(kMsg, 3, 4, "%1$s: History transferred successfully from %2$s (%3$ld bytes)\n", kName, host.c_str(),
               merge.bytes());
      return true;
    case AcctMrgCommand::kNotSent:
      dprintfx(kMsg, 1, 12, "%1$s: 3861-017 Command transmission to Vandl_schedd on host %2$s failed.\n", kName,
               host.c_str());
      return false;
    case AcctMrgCommand::kNoSpace:
      dprintfx(kMsg, 3, 5, "%1$s: 3861-150 Not enough available filesystem space for %2$s. Transfer from %3$s aborted.\n",
               kName, merge.fileName().c_str(), host.c_str());
      return false;
    case AcctMrgCommand::kEmpty:
      dprintfx(kMsg, 3, 3, "%1$s: History file has a length of 0 on host %2$s.\n", kName, host.c_str());
      return true;
    case AcctMrgCommand::kNoHistory:
      dprintfx(kMsg, 3, 2, "%1$s: No history file is available on host %2$s.\n", kName, host.c_str());
      return true;
    case AcctMrgCommand::kReceiveError:
    case AcctMrgCommand::kRefused:
      dprintfx(kMsg, 3, 6, "%1$s: Error receiving history file from %2$s.\n", kName, host.c_str());
      if (merge.status() == AcctMrgCommand::kRefused) {
        // The daemon's refusal names the rule it applied.
        if (const char* mechanism = mechanismName()) {
          printGroupRefusal(mechanism);
        } else {
          printNotAdministrator();
        }
      }
      return false;
    default:
      dprintfx(kMsg, 1, 15, "%1$s: 3861-021 Cannot connect to Vandl_schedd on host %2$s.\n", kName, host.c_str());
      return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  MyName = kName;
  printers = new vd::CommandPrinters(kName, vd::kWithQuiet);
  vd::requireAsciiArguments(argc, argv, kName);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage();
      finish(0);
    }
  }
  bool reservation = false;
  bool allMachines = true;
  bool haveDirectory = false;
  std::string directory;
  std::vector<std::string> hosts;
  opterr = 0;
  // POSIX order ("+"): the host list is consumed by moving optind, which
  // argument permutation would reorder.
  int c;
  while ((c = getopt(argc, argv, "+H?vRh:d:")) != -1) {
    switch (c) {
      case 'H':
        extended_usage();
      case 'v':
        vd::printVersionLine(kName, printers->out());
        finish(0);
      case 'R':
        reservation = true;
        break;
      case 'h':
        allMachines = false;
        hosts.push_back(optarg);
        // The following words up to one that begins with '-' or is empty
        // (which ends the list and is taken with it).
        while (optind < argc && argv[optind][0] != '-') {
          if (argv[optind][0] == '\0') {
            ++optind;
            break;
          }
          hosts.push_back(argv[optind++]);
        }
        break;
      case 'd':
        haveDirectory = true;
        directory = optarg;
        break;
      default:
        usage();
        finish(c == '?' && optopt == '?' ? 0 : 1);
    }
  }
  if (optind < argc) {
    usage();
    finish(1);
  }

  std::unique_ptr<AcctMrgCommand> merge;
  vd::CommandPrinters::use(printers->quiet());
  try {
    ApiProcess::create(1);
    merge.reset(new AcctMrgCommand(kName, reservation));
  } catch (VdError* e) {
    vd::CommandPrinters::use(printers->out());
    e->explain(D_ALWAYS, 1);
    delete e;
    finish(1);
  }
  vd::CommandPrinters::use(printers->out());
  if (ApiProcess::theApiProcess && ApiProcess::theApiProcess->readiness()->check() < 0) finish(1);

  checkMechanismConfiguration();
  checkAdministrator(*merge);
  if (haveDirectory) merge->directory() = directory.c_str();
  if (merge->directory().length() == 0) {
    dprintfx(kMsg, 3, 7,
             "%1$s: 3861-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
             "directory.\n",
             kName);
    finish(1);
  }
  if (allMachines) {
    SimpleVector<string> names(0, 8);
    if (getClusterMachineNames(names, nullptr, nullptr, 1) < 0) {
      dprintfx(kMsg, 1, 17, "%1$s: 3861-024 Error occurred getting cluster hostnames.\n", kName);
      finish(1);
    }
    for (int i = 0; i < names.size(); ++i) hosts.push_back(names[i].c_str());
  } else {
    for (std::string& h : hosts) {
      string full(h.c_str());
      h = formFullHostname(full).c_str();
    }
  }

  merge->buildFileName();
  bool allCollected = true;
  for (const std::string& host : hosts) {
    merge->sendTransaction(1, string(host.c_str()));
    if (!reportHost(*merge, host)) allCollected = false;
  }
  finish(allCollected ? 0 : 1);
}
