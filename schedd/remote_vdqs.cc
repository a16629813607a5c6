// Another cluster's step analysis: this cluster's own vdq -s, run for it
// (LmDaemon::vdqsProcess).
#include <errno.h>

#include <regex>
#include <string>

#include "common/arg_list.h"
#include "schedd/installation_exit.h"
#include "schedd/lm_daemon.h"
#include "schedd/schedd_processes.h"
#include "vdapi/base/text.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/proc/access_check.h"
#include "vdapi/queue/outbound_connection.h"

namespace {

// A step or job identifier: a host name of the hosts file's characters,
// not beginning with "-" (or "."), then "." and digits, once or twice.
bool isStepOrJobId(const char* word) {
  static const std::regex kId("[A-Za-z0-9_][A-Za-z0-9._-]*?(\\.[0-9]+){1,2}");
  return std::regex_match(word, kId);
}

// 3867-833 for the argument list's `error` over `what`.
string text833(int error, const char* what, const string& cluster) {
  string text;
  dprintfToBuf(text, 0x82, 56, 8,
               "%1$s3867-833 The ArgList creation returned the error %2$d while creating the argument list to "
               "process the remote vdq command: %3$s. The vdq -s command failed for the remote node in cluster "
               "%4$s.\n",
               "vdq: ", error, what, cluster.c_str());
  return text;
}

}  // namespace

int LmDaemon::vdqsProcess(string& steps, string& cluster, string& output) {
  static const char* const kFn = "int LmDaemon::vdqsProcess(string&, string&, string&)";
  dprintfx(D_MUSTER, "(MUSTER) vdqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n", cluster.c_str(),
           steps.c_str());
  // Security: the words come from another cluster and vdq runs as the
  // administrator: each must be an identifier, so none becomes an option.
  ArgList words;
  if (words.make(steps.c_str()) == 0) {
    for (int i = 0; i < words.count(); ++i) {
      if (isStepOrJobId(words.argv()[i])) continue;
      output += text833(EINVAL, words.argv()[i], cluster);
      dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, output.c_str());
      return EINVAL;
    }
  }
  string command = param("BIN") + "/vdq -s " + steps;
  ArgList args;
  int rc = args.make(command.c_str());
  if (rc != 0) {
    output += text833(rc, command.c_str(), cluster);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, output.c_str());
    return rc;
  }
  const char* program = args.argv()[0];
  // Existence, then read, then execute, for every user (0x20).
  rc = vd_accessx(program, 0, vd::kAccessAll);
  if (rc == 0) rc = vd_accessx(program, 4, vd::kAccessAll);
  if (rc == 0) rc = vd_accessx(program, 1, vd::kAccessAll);
  if (rc == -1) {
    int e = errno;
    char reason[128];
    vd_linux_strerror_r(e, reason, sizeof reason);
    string text;
    dprintfToBuf(text, 0x82, 56, 9,
                 "%1$s3867-834 The Schedd cannot access the Vandrel vdq binary %2$s. The vdq -s command failed for the "
                 "remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                 "", program, cluster.c_str(), e, reason);
    output += text;
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, output.c_str());
    return -1;
  }
  if (rc != 0) return rc;

  dprintfx(D_MUSTER, "(MUSTER) vdqsProcess: Invoking vdq as a child process: %s\n", command.c_str());
  // What vdq prints is kept up to the limit, standard output first; the
  // rest is read and dropped, so vdq never stalls on a full pipe.
  std::string out, err;
  size_t kept = 0, dropped = 0;
  auto keep = [&](std::string& into) {
    return [&](const char* bytes, size_t n) {
      size_t room = kept < kAnalysisOutputLimit ? kAnalysisOutputLimit - kept : 0;
      size_t take = n < room ? n : room;
      into.append(bytes, take);
      kept += take;
      dropped += n - take;
    };
  };
  vd_schedd::OwnGroupProcess<VandlProcess> process;
  int bound = 2 * vd::streamTimeout();
  vd_schedd::ChildEnd end = vd_schedd::runBoundedChild(process, program, args.argv(), bound, keep(out), keep(err));
  if (end.start_error != 0) {
    string text;
    dprintfToBuf(text, 0x82, 56, 10, "%1$s3867-835 %2$s was requested on cluster %3$s, but an error occurred invoking the vdq binary.\n",
                 "", command.c_str(), cluster.c_str());
    output += text;
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", kFn, output.c_str());
    return 1;
  }
  int termsig = 0, coredump = 0, retcode = 0;
  vd_schedd::splitWaitStatus(end.status, &termsig, &coredump, &retcode);
  dprintfx(D_MUSTER, "(MUSTER) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", command.c_str(),
           termsig, coredump, retcode);
  output += string(out.c_str());
  output += string(err.c_str());
  if (dropped > 0) {
    output += string::format("vdq: the output was cut after %zu bytes; %zu bytes more were not kept.\n", kept, dropped);
  }
  if (end.timed_out) {
    dprintfx(D_ALWAYS, "(MUSTER) %s: \"%s\" did not end within %d seconds and was killed.\n", kFn, command.c_str(),
             bound);
    output += string::format("vdq: the analysis did not end within %d seconds and was stopped.\n", bound);
    return 1;
  }
  return 0;
}
