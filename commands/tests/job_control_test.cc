// The option phase of vdcancel, vdhold, vdprio, vdfavoruser and
// vdfavorjob (job_control_options.h).
#include "commands/tests/job_control_options.h"

namespace job_control_options {
namespace {

// Usage texts are compared byte for byte, with program name and final newline. Error rows append
// them to their message, so a changed usage must be changed here as well.
const std::string kCancelUsage =
    "vdcancel: Usage: vdcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
    "[-h <hostlist>] [<joblist>] }\n";
const std::string kHoldUsage =
    "vdhold: Usage: vdhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const std::string kPrioUsage =
    "vdprio: Usage: vdprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const std::string kFavorUserUsage = "vdfavoruser: Usage: vdfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";
const std::string kFavorJobUsage = "vdfavorjob: Usage: vdfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";

// The closing line of a request that failed. It follows the library's reason and is dropped under
// -q, while the reason itself stays: compare the rows {"12"} and {"-q", "12"} of vdcancel.
const std::string kCancelNotSent = "vdcancel: 3861-283 Cancel command has not been sent to the central manager.\n";
const std::string kHoldNotSent = "vdhold: 3861-231 Hold command has not been sent to the central manager.\n";
const std::string kPrioNotSent = "vdprio: 3861-243 Priority command has not been sent to the central manager.\n";
const std::string kFavorUserNotSent =
    "vdfavoruser: 3861-225 Favoruser command has not been sent to the central manager.\n";
const std::string kFavorJobNotSent =
    "vdfavorjob: 3861-220 Favorjob command has not been sent to the central manager.\n";

TEST_F(JobControlOptionsTest, Vdcancel) {
  std::vector<Row> rows = commonRows("vdcancel", kCancelUsage);
  // The early options also work behind -q. An option ends a list, so in "-u vdtest2 -q 12" the 12
  // is a job id and clashes with the user list. After the first job id every word is read as an
  // id, hence the complaints about "-X" and "-q". A word with a dash is not taken as the cluster
  // name. For -h without -u the invoker's own name is needed, which uid 54321 does not have. The
  // refusal of -f names the program "vdcancel -f" and is printed under -q too.
  const std::vector<Row> own = {
      {{"-q", "-?"}, kCancelUsage, 0},
      {{"-q", "-H"}, golden("vdcancel"), 0},
      {{"-q", "-v"}, versionLine("vdcancel"), 0},
      {{"-u", "vdtest2", "-q", "12"},
       "vdcancel: 3861-019 Job ids must not be specified when host or user names are also specified.\n", 1},
      {{"-q"}, "vdcancel: 3861-282 A userlist, hostlist or joblist must be specified.\n" + kCancelUsage, 1},
      {{"-u", "-h"}, kCancelUsage, 1},
      {{"12", "-X"}, badId("vdcancel", "-X"), 1},
      {{"12", "-q"}, badId("vdcancel", "-q"), 1},
      {{"-X"}, noCluster("vdcancel") + kCancelUsage, 1},
      {{"-X", "-q", "12"}, noCluster("vdcancel") + kCancelUsage, 1},
      {{"-X", "all", "12"}, reserved("vdcancel", "all") + kCancelUsage, 1},
      {{"-X", "any", "12"}, reserved("vdcancel", "any") + kCancelUsage, 1},
      {{"-X", "c2", "-u", "vdtest1"},
       "vdcancel: The hostlist must be specified when the cluster name and the userlist are specified.\n" +
           kCancelUsage,
       1},
      // On a single cluster the remote road has no way: the library says
      // why, and nothing is sent.
      {{"-X", "c2", "12"}, "This cluster is not part of a multicluster.\n" + kCancelNotSent, 1},
      {{"-X", "c2", "-q", "12"}, "This cluster is not part of a multicluster.\n", 1},
      {{"12"}, unreachable() + kCancelNotSent, 1},
      {{"-q", "12"}, unreachable(), 1},
      {{"-h", "node1"}, "vdcancel: 3861-230 Can not find password entry for user 54321\n", 1, kNoEntry},
      // No configuration: the message, and the request fails on its own.
      {{"12"}, noConfiguration("vdcancel") + "No daemon host is configured for the request.\n" + kCancelNotSent, 1,
       kRoot, {missingConfig()}},
      {{"-f", "node2"}, notAdministrator("vdcancel -f"), 1, kUser1},
      {{"-q", "-f", "node2"}, notAdministrator("vdcancel -f"), 1, kUser1},
  };
  // The order of the rows does not matter, as each one runs in processes of its own.
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdcancel", rows);
}

TEST_F(JobControlOptionsTest, Vdhold) {
  std::vector<Row> rows = commonRows("vdhold", kHoldUsage);
  // "-X any" is refused for its name before the missing list is noticed. In "-s -r 12 -q" the
  // later -r does not save vdtest1, and the bad id is not reached; without -s the same user gets
  // as far as the bad id, so -r is open to everyone. Without a configuration vdhold goes straight
  // to the library's reason, where vdcancel first prints a message of its own.
  const std::vector<Row> own = {
      {{"-q", "-?"}, kHoldUsage, 0},
      {{"-h", "node1", "-q", "12"},
       "vdhold: 3861-019 Job ids must not be specified when host or user names are also specified.\n", 1},
      {{"-r"}, "vdhold: 3861-282 A userlist, hostlist or joblist must be specified.\n" + kHoldUsage, 1},
      {{"-X", "-s", "12"}, noCluster("vdhold") + kHoldUsage, 1},
      {{"-X", "any"}, reserved("vdhold", "any") + kHoldUsage, 1},
      {{"-X", "c2", "-u", "vdtest1"},
       "vdhold: The hostlist is not specified when the cluster name and the userlist are specified.\n" + kHoldUsage,
       1},
      {{"-X", "c2", "12"}, "This cluster is not part of a multicluster.\n" + kHoldNotSent, 1},
      // -s is checked as soon as it is read: before the bad id.
      {{"-s", "-r", "12", "-q"}, "vdhold: 3861-229 Only a Vandrel administrator is permitted to use the -s option of "
                                 "this command.\n", 1, kUser1},
      {{"-r", "12", "-q"}, badId("vdhold", "-q"), 1, kUser1},
      {{"-u", "vdtest1"}, unreachable() + kHoldNotSent, 1, kUser1},
      {{"-h", "node1"}, "vdhold: 3861-230 Can not find password entry for user 54321\n", 1, kNoEntry},
      // No configuration check at all: straight to the request.
      {{"12"}, "No daemon host is configured for the request.\n" + kHoldNotSent, 1, kRoot, {missingConfig()}},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdhold", rows);
}

TEST_F(JobControlOptionsTest, Vdprio) {
  std::vector<Row> rows = commonRows("vdprio", kPrioUsage);
  // A sign standing alone is reported with this text, and the usage follows it.
  const std::string k13_5 =
      "vdprio: 3861-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n";
  // A priority is given once and in one form: a second -p, or "+5" with -p, ends in the usage. The
  // value of -p takes no sign, "-5x" fails for its trailing letter, and 99999999999 is refused as
  // it does not fit a 32-bit integer, whose largest value is 2147483647. 150 is passed on. The
  // last two rows use the same words without a configuration: when munge is missing too, its
  // message wins, which proves the order of the checks. Here a missing configuration ends the run,
  // so no reason from the library follows.
  const std::vector<Row> own = {
      {{"-q", "-?"}, kPrioUsage, 0},
      {{"+", "5", "12"}, k13_5 + kPrioUsage, 1},
      {{"-", "5", "12"}, k13_5 + kPrioUsage, 1},
      {{"-p", "5", "-p", "6", "12"}, kPrioUsage, 1},
      {{"-p", "-5", "12"}, kPrioUsage, 1},
      {{"-p", "+5", "12"}, kPrioUsage, 1},
      {{"-p", "99999999999", "12"}, kPrioUsage, 1},
      {{"+99999999999", "12"}, kPrioUsage, 1},
      {{"+5", "-p", "3", "12"}, kPrioUsage, 1},
      {{"-5x", "12"}, kPrioUsage, 1},
      {{"-p"}, kPrioUsage, 1},
      {{"-p", "5"}, kPrioUsage, 1},
      {{"12"}, kPrioUsage, 1},
      {{"-p", "5", "12", "-q"}, badId("vdprio", "-q"), 1},
      {{"-X"}, noCluster("vdprio") + kPrioUsage, 1},
      {{"-X", "all", "-p", "5", "12"}, reserved("vdprio", "all") + kPrioUsage, 1},
      {{"-X", "c2", "-p", "5", "12"}, "This cluster is not part of a multicluster.\n" + kPrioNotSent, 1},
      // The value goes out unchanged; the central manager judges it.
      {{"-p", "150", "12"}, unreachable() + kPrioNotSent, 1},
      {{"-5", "12"}, unreachable() + kPrioNotSent, 1},
      // The readiness check comes before the configuration check.
      {{"-p", "5", "12"}, noConfiguration("vdprio"), 1, kRoot, {missingConfig()}},
      {{"-p", "5", "12"},
       "vdprio: Cannot reach the munge daemon, so no request can be proved: ",
       1, kRoot, {missingConfig(), "MUNGE_SOCKET=/nonexistent/munge.socket"}, true},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdprio", rows);
}

TEST_F(JobControlOptionsTest, Vdfavoruser) {
  // The common rows run as root and so pass the administrator check; as vdtest1, "-k" would be
  // refused before the usage is reached.
  std::vector<Row> rows = commonRows("vdfavoruser", kFavorUserUsage);
  // For vdtest1 "-?" as the first word prints the usage, but behind -q it is refused, since only
  // the first word is looked at before the security-mode check. A dash word after a user name
  // gives the usage. A missing configuration does not end the run: root goes on to the failing
  // request, and vdtest1 gets the refusal as a second message.
  const std::vector<Row> own = {
      // The security-mode check comes before the options.
      {{"-q", "-?"}, notAdministrator("vdfavoruser"), 1, kUser1},
      {{"-?"}, kFavorUserUsage, 0, kUser1},
      {{"-q", "-?"}, kFavorUserUsage, 0},
      {{"-q"}, kFavorUserUsage, 1},
      {{"vdtest1", "-x"}, kFavorUserUsage, 1},
      {{"vdtest1"}, unreachable() + kFavorUserNotSent, 1},
      {{"-q", "vdtest1"}, unreachable(), 1},
      {{"vdtest1"}, notAdministrator("vdfavoruser"), 1, kUser1},
      {{"vdtest1"}, noConfiguration("vdfavoruser") + "No daemon host is configured for the request.\n" +
                        kFavorUserNotSent, 1, kRoot, {missingConfig()}},
      {{"vdtest1"}, noConfiguration("vdfavoruser") + notAdministrator("vdfavoruser"), 1, kUser1, {missingConfig()}},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdfavoruser", rows);
}

TEST_F(JobControlOptionsTest, Vdfavorjob) {
  std::vector<Row> rows = commonRows("vdfavorjob", kFavorJobUsage);
  // The security-mode check comes first here too. "-u" without a job id gives the usage, and "-u
  // 12" gets as far as the request. A dash word after an id is reported as a bad id, where
  // vdfavoruser prints its usage.
  const std::vector<Row> own = {
      {{"-q", "-?"}, notAdministrator("vdfavorjob"), 1, kUser1},
      {{"-q", "-u"}, kFavorJobUsage, 1},
      {{"12", "-q"}, badId("vdfavorjob", "-q"), 1},
      {{"-u", "12"}, unreachable() + kFavorJobNotSent, 1},
      {{"12"}, notAdministrator("vdfavorjob"), 1, kUser1},
      {{"12"}, noConfiguration("vdfavorjob") + notAdministrator("vdfavorjob"), 1, kUser1, {missingConfig()}},
  };
  rows.insert(rows.end(), own.begin(), own.end());
  runTable("vdfavorjob", rows);
}

}  // namespace
}  // namespace job_control_options
