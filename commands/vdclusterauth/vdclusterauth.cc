// vdclusterauth: the administrator's set-up of the keys with which the
// clusters of a multicluster installation prove themselves to each other.
// Its one operation, -k, has the library (vd_cluster_auth) make this
// cluster's private key, certificate, public key and authorized-keys
// directory; the program reads its options, makes the one call and prints
// the library's error.
#include <unistd.h>

#include <cstring>

#include "commands/support/arg_check.h"
#include "commands/support/command_printers.h"
#include "vdapi/auth/cluster_auth.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/log/version_line.h"

namespace {

constexpr unsigned long long kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const char* const kName = "vdclusterauth";

vd::CommandPrinters* printers = nullptr;

[[noreturn]] void finish(int status) {
  printers->release();
  exit(status);
}

void usage() {
  dprintfx(kMsg, 1, 39, "Usage: %1$s", kName);
  dprintfx(kMsg, 1, 42, " {");
  dprintfx(kMsg, 1, 46, " -?");
  dprintfx(kMsg, 1, 45, " |");
  dprintfx(kMsg, 1, 44, " -H");
  dprintfx(kMsg, 1, 45, " |");
  dprintfx(kMsg, 1, 47, " -v");
  dprintfx(kMsg, 1, 45, " |");
  dprintfx(kMsg, 1, 116, " -k");
  dprintfx(kMsg, 1, 43, " }");
  dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

[[noreturn]] void extended_usage() {
  const unsigned long long plain = D_ALWAYS | D_NOHEADER;
  usage();
  dprintfx(plain, "\n");
  dprintfx(kMsg, 1, 58, "Options:"), dprintfx(plain, "\n\n");
  dprintfx(kMsg, 1, 60, " -?  Provides a short usage message."), dprintfx(plain, "\n\n");
  dprintfx(kMsg, 1, 59, " -H  Provides extended help information."), dprintfx(plain, "\n\n");
  dprintfx(kMsg, 1, 106,
           " -v  Outputs the name of the command, release number, service level,\n     service level date, and "
           "operating system used to build the command."),
      dprintfx(plain, "\n\n");
  dprintfx(kMsg, 1, 116, " -k");
  dprintfx(kMsg, 54, 5,
           "  Creates a public and private key, a security certificate,\n     and a directory for authorized keys."),
      dprintfx(plain, "\n\n");
  finish(0);
}

}  // namespace

int main(int argc, char** argv) {
  MyName = kName;
  printers = new vd::CommandPrinters(kName, vd::kWithStderr);
  vd::requireAsciiArguments(argc, argv, kName);
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-?", 2) == 0) {
      usage();
      finish(0);
    }
  }
  int keys = 0;
  int operation = -1;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "+v?Hk")) != -1) {
    switch (c) {
      case 'k':
        ++keys;
        operation = 0;
        break;
      case 'H':
        extended_usage();
      case 'v':
        vd::printVersionLine(kName, printers->out());
        finish(0);
      default:
        usage();
        finish(1);
    }
  }
  // Exactly one operation, and nothing after it.
  if (keys != 1 || optind < argc) {
    usage();
    finish(1);
  }
  VdError* err = nullptr;
  VdClusterAuthParms parms{&operation, 0};
  vd::CommandPrinters::use(printers->err());
  int rc = vd_cluster_auth(kClusterAuthVersion, &err, &parms);
  vd::CommandPrinters::use(printers->out());
  // With no error left by the call, vd_error would report the last
  // request's: there was none.
  if (err) vd_error(&err, 1);
  delete err;
  finish(rc != 0 ? 1 : 0);
}
