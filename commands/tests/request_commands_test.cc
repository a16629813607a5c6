// The option phase of vdmodify, vdpreempt, vdmovejob and vdrunscheduler
// (job_control_options.h): their usage and help, the checks of their
// values, their statuses, and the library's refusals made before anything
// is sent.
#include "commands/tests/job_control_options.h"

namespace job_control_options {
namespace {

// The rows expect this text alone, as for a missing job step, or straight after an error line, as
// when -x and -c are given together. The literals join into one line with a single newline at its
// end, so a change to the usage wording has to be repeated here.
const std::string kModifyUsage =
    "Usage: vdmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -x execution_factor | -c consumable_cpus | "
    "-m consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | "
    "-p {preempt|nopreempt} | -k keyword=value ... } jobstep }\n";
// The line break and the eight blanks before the second brace belong to the expected text.
const std::string kPreemptUsage =
    "Usage: vdpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n";
const std::string kMoveUsage = "Usage: vdmovejob { -? | -H | -v | -C cluster_name -j job_id }\n";
const std::string kRunUsage = "Usage: vdrunscheduler { -? | -H | -v | [-q ] }\n";

// The command's own closing line, placed after the reason for the failure. No row here expects
// both this line and a usage: a failed run ends in one or the other, or in the reason alone.
std::string notSent(const std::string& program) { return program + ": request has not been sent to Vandrel.\n"; }
// `attribute` is the name as the message prints it. For a letter option it is a fixed name, so -c
// gives "ConsumableCpus" and -p gives "Preemptable". For -k it is the keyword in the user's own
// spelling: "SysPrio=5x" is reported as value "5x" for "SysPrio".
std::string invalid(const std::string& value, const std::string& attribute) {
  return "vdmodify: 3861-040 Invalid input specified: \"" + value + "\" is not valid for \"" + attribute + "\".\n";
}
// Only the letter varies; the list of options is the same whichever one is refused. The letter is
// that of the later option, so "-x 2 -c 4" names c. A second -k gets this message too, although -k
// is not in the list.
std::string notCompatible(char letter) {
  // The literal becomes a std::string first, because adding a char to a plain literal would move a
  // pointer instead of appending the letter.
  return std::string("vdmodify: 3861-039 The -") + letter +
         " option is not compatible with any of the following options: -x, -c, -m, -W, -C, -a, -s, -p.\n";
}
// Takes the whole word given after -k, not just its keyword. It serves two cases with different
// endings: a word that lacks a keyword or the equals sign is followed by the usage, while an
// unknown keyword such as consumable_cpus is followed by the "not sent" line.
std::string notAssignment(const std::string& argument) {
  return "vdmodify: " + argument + " is not a valid keyword assignment.\n";
}
// Carries no program name, so vdmodify and vdmovejob can share it. vdmodify adds its "not sent"
// line after it, vdmovejob adds nothing.
const std::string kNoMulticluster = "This cluster is not part of a multicluster.\n";

// A refused value and an accepted one both end with status 1 here, so only the text tells them
// apart: a row that expects `sent` shows that the value got through the checks.
TEST_F(JobControlOptionsTest, Vdmodify) {
  // Every row that passes its checks reaches the library, which cannot
  // reach the central manager: the value was taken as it stands.
  const std::string sent = unreachable() + notSent("vdmodify");
  // Several rows sit at the edge of a width. 4294967296 is 2 to the power 32, one more than 32
  // bits can hold: -c and -x refuse it, while -m takes it. 99999999999999999999 is beyond 64 bits,
  // so -m refuses that as well. Signs depend on the spelling of the option: -s refuses "+5" but
  // takes "-5", whereas -k sysprio takes both, even with a blank in front.
  const std::vector<Row> rows = {
      {{}, kModifyUsage, 1},
      {{"-v"}, versionLine("vdmodify"), 0, kRoot, {missingConfig()}},
      {{"-?"}, kModifyUsage, 0, kRoot, {missingConfig()}},
      {{"-H"}, golden("vdmodify"), 0, kRoot, {missingConfig()}},
      // "-?" wins wherever it stands, over an error before it too.
      {{"-x", "2", "-c", "4", "a.1.0", "-?"}, kModifyUsage, 0},
      {{"-z", "-?"}, kModifyUsage, 0},
      {{"-c", "2", "caf\xc3\xa9"}, nonAscii("vdmodify"), 1},
      {{"-z", "node1.1.0"}, kModifyUsage, 1},
      {{"-c"}, kModifyUsage, 1},
      {{"-c", "2"}, kModifyUsage, 1},
      {{"-c", "2", "node1.1.0", "node1.2.0"}, kModifyUsage, 1},
      {{"node1.1.0"}, kModifyUsage, 1},
      {{"-q", "node1.1.0"}, kModifyUsage, 1},
      {{"-x", "2", "-c", "4", "a.1.0"}, notCompatible('c') + kModifyUsage, 1},
      {{"-k", "sk_size=2", "-k", "sk_rotate=true", "a.1.0"}, notCompatible('k') + kModifyUsage, 1},
      {{"-k", "consumable_cpus=8", "node1.1.0"}, notAssignment("consumable_cpus=8") + notSent("vdmodify"), 1},
      {{"-k", "nonsense", "node1.1.0"}, notAssignment("nonsense") + kModifyUsage, 1},
      {{"-k", "=8", "node1.1.0"}, notAssignment("=8") + kModifyUsage, 1},
      {{"-k", "consumablecpus=8", "node1.1.0"}, sent, 1},
      {{"-p", "yes", "node1.1.0"}, invalid("yes", "Preemptable") + notSent("vdmodify"), 1},
      {{"-p", "PREEMPT", "node1.1.0"}, sent, 1},
      {{"-p", "nopreempt", "node1.1.0"}, sent, 1},
      {{"-k", "preemptable=maybe", "node1.1.0"}, invalid("maybe", "preemptable") + notSent("vdmodify"), 1},
      {{"-s", "+5", "node1.1.0"}, invalid("+5", "q_sysprio") + notSent("vdmodify"), 1},
      {{"-s", "-5", "node1.1.0"}, sent, 1},
      {{"-s", "99999999999", "node1.1.0"}, invalid("99999999999", "q_sysprio") + notSent("vdmodify"), 1},
      {{"-k", "sysprio=+5", "node1.1.0"}, sent, 1},
      {{"-k", "sysprio= -5", "node1.1.0"}, sent, 1},
      {{"-k", "SysPrio=5x", "node1.1.0"}, invalid("5x", "SysPrio") + notSent("vdmodify"), 1},
      {{"-k", "sk_shape=2x2", "node1.1.0"}, invalid("2x2", "sk_shape") + notSent("vdmodify"), 1},
      {{"-k", "sk_shape=2x2x2", "node1.1.0"}, sent, 1},
      {{"-k", "sk_connection=prefer_torus", "node1.1.0"}, sent, 1},
      {{"-k", "sk_connection=ring", "node1.1.0"}, invalid("ring", "sk_connection") + notSent("vdmodify"), 1},
      {{"-k", "sk_rotate=yes", "node1.1.0"}, invalid("yes", "sk_rotate") + notSent("vdmodify"), 1},
      // -W takes digits only, as -k wclimit_add does: "abc" is no number
      // of minutes.
      {{"-W", "abc", "node1.1.0"}, invalid("abc", "wclimit_add_min") + notSent("vdmodify"), 1},
      {{"-k", "wclimit_add=abc", "node1.1.0"}, invalid("abc", "wclimit_add") + notSent("vdmodify"), 1},
      {{"-W", "5", "node1.1.0"}, sent, 1},
      // A value that does not fit its width is refused, never cut.
      {{"-c", "4294967296", "node1.1.0"}, invalid("4294967296", "ConsumableCpus") + notSent("vdmodify"), 1},
      {{"-x", "4294967296", "node1.1.0"}, invalid("4294967296", "execution_factor") + notSent("vdmodify"), 1},
      {{"-x99", "node1.1.0"}, sent, 1},
      {{"-c", "-2", "node1.1.0"}, invalid("-2", "ConsumableCpus") + notSent("vdmodify"), 1},
      {{"-m", "99999999999999999999", "node1.1.0"},
       invalid("99999999999999999999", "ConsumableMemory") + notSent("vdmodify"), 1},
      {{"-m", "4294967296", "node1.1.0"}, sent, 1},
      {{"-k", "consumableMemory=4294967296", "node1.1.0"}, sent, 1},
      {{"-k", "consumableMemory=99999999999999999999", "node1.1.0"},
       invalid("99999999999999999999", "consumableMemory") + notSent("vdmodify"), 1},
      // -q hides only the success line.
      {{"-C", "other", "-q", "node1.1.0"}, sent, 1},
      {{"-X", "all", "-c", "2", "node1.1.0"}, reserved("vdmodify", "all") + kModifyUsage, 1},
      {{"-X", "any", "-c", "2", "node1.1.0"}, reserved("vdmodify", "any") + kModifyUsage, 1},
      {{"-c", "2", "-X", "all", "node1.1.0"}, reserved("vdmodify", "all") + kModifyUsage, 1},
      // "ALL" is a cluster name, and this single cluster has no other.
      {{"-X", "ALL", "-c", "2", "node1.1.0"}, kNoMulticluster + notSent("vdmodify"), 1},
      {{"-q", "-X", "c2", "-c", "2", "node1.1.0"}, kNoMulticluster + notSent("vdmodify"), 1},
      // The library reads the id: a step is needed.
      {{"-c", "2", "12"},
       "\"12\" is not a job step of the form [host.]jobid.stepid (stepid is required); nothing was sent.\n" +
           notSent("vdmodify"),
       1},
      {{"-c", "2", "12.0"}, sent, 1},
  };
  runTable("vdmodify", rows);
}

// Status 255 covers syntax errors and failed requests alike, so the expected text has to show how
// far a run came. A word that starts with a dash is not taken as an option's value: "-m -r" and
// "-u -h node1" both end in the usage.
TEST_F(JobControlOptionsTest, Vdpreempt) {
  // Two lines, the library's reason and then the command's own. Under -q only the second is
  // dropped, which is why the "-q 12" row expects unreachable() alone.
  const std::string failed = unreachable() + notSent("vdpreempt");
  // Job ids may stand on both sides of an option: "12 -u vdtest1 13" is a complete request.
  // Preempt methods are accepted in capitals and in small letters, and "-Hx" is answered like -H
  // while "-qx" is an error.
  const std::vector<Row> rows = {
      // Syntax errors and a missing selection end with 255, -? with 1.
      {{}, kPreemptUsage, 255},
      {{"-?"}, kPreemptUsage, 1, kRoot, {missingConfig()}},
      {{"-H"}, golden("vdpreempt"), 0, kRoot, {missingConfig()}},
      {{"-Hx"}, golden("vdpreempt"), 0},
      {{"-v"}, versionLine("vdpreempt"), 0, kRoot, {missingConfig()}},
      {{"-q", "-v"}, versionLine("vdpreempt"), 0},
      {{"-r", "caf\xc3\xa9"}, nonAscii("vdpreempt"), 255},
      {{"-q"}, kPreemptUsage, 255},
      {{"-qx"}, kPreemptUsage, 255},
      {{"-x"}, kPreemptUsage, 255},
      {{"-"}, kPreemptUsage, 255},
      {{"-m"}, kPreemptUsage, 255},
      {{"-m", "-r"}, kPreemptUsage, 255},
      {{"-m", "xx", "12"}, kPreemptUsage, 255},
      {{"-u"}, kPreemptUsage, 255},
      {{"-u", "-h", "node1"}, kPreemptUsage, 255},
      {{"-h"}, kPreemptUsage, 255},
      {{"12", "-z"}, kPreemptUsage, 255},
      // Complete requests: the library cannot reach the central manager.
      {{"-r"}, failed, 255},
      {{"12"}, failed, 255},
      {{"-m", "SU", "12"}, failed, 255},
      {{"-m", "uh", "-u", "vdtest1"}, failed, 255},
      {{"12", "-u", "vdtest1", "13"}, failed, 255},
      {{"-q", "12"}, unreachable(), 255},
      // What the library refuses before sending.
      {{"-r", "-m", "su", "12"},
       "vd_preempt_jobs: a resume takes no preempt method: a step resumes as it was suspended; nothing was "
       "sent.\n" + notSent("vdpreempt"),
       255},
      {{"-q", "node1.x"},
       "\"node1.x\" is not a job or job step of the form [host.]jobid[.stepid]; nothing was sent.\n", 255},
  };
  runTable("vdpreempt", rows);
}

// Both -C and -j are required. The check for non-ASCII characters comes before the one for a
// missing option: the row with "-C c2" and a non-ASCII word has no -j, yet expects the character
// message and not the usage.
TEST_F(JobControlOptionsTest, Vdmovejob) {
  // The last three rows show what the option phase lets through, since each of them gets as far as
  // the multicluster refusal: an extra word, a repeated -C, and a step id where the usage says
  // job_id.
  const std::vector<Row> rows = {
      {{}, kMoveUsage, 1},
      {{"-?"}, kMoveUsage, 0, kRoot, {missingConfig()}},
      {{"-H"}, golden("vdmovejob"), 0, kRoot, {missingConfig()}},
      {{"-v"}, versionLine("vdmovejob"), 0, kRoot, {missingConfig()}},
      {{"-j", "node1.1", "-C", "c2", "-?"}, kMoveUsage, 0},
      {{"-C", "c2", "caf\xc3\xa9"}, nonAscii("vdmovejob"), 1},
      {{"-C", "c2"}, kMoveUsage, 1},
      {{"-j", "node1.1"}, kMoveUsage, 1},
      {{"-C"}, kMoveUsage, 1},
      {{"-j", "node1.1", "-C"}, kMoveUsage, 1},
      {{"-q", "-C", "c2", "-j", "node1.1"}, kMoveUsage, 1},
      // On a single cluster every move fails at once with the library's
      // reason, on standard output.
      {{"-C", "c2", "-j", "node1.1"}, kNoMulticluster, 1},
      {{"-C", "c2", "-j", "node1.1", "more"}, kNoMulticluster, 1},
      {{"-C", "c1", "-C", "c2", "-j", "node1.1.0"}, kNoMulticluster, 1},
  };
  runTable("vdmovejob", rows);
}

// No argument is required, so the empty command line is already a complete request. A plain word
// changes nothing, but an unknown option ends in the usage, with or without a word after it.
TEST_F(JobControlOptionsTest, Vdrunscheduler) {
  const std::vector<Row> rows = {
      {{"-?"}, kRunUsage, 0, kRoot, {missingConfig()}},
      {{"-q", "-?"}, kRunUsage, 0},
      {{"-H"}, golden("vdrunscheduler"), 0, kRoot, {missingConfig()}},
      {{"-v"}, versionLine("vdrunscheduler"), 0, kRoot, {missingConfig()}},
      {{"caf\xc3\xa9"}, nonAscii("vdrunscheduler"), 1},
      {{"-x"}, kRunUsage, 1},
      {{"-x", "word"}, kRunUsage, 1},
      {{"-qx"}, kRunUsage, 1},
      // The request is sent, and its failure printed under -q too.
      {{}, unreachable() + notSent("vdrunscheduler"), 1},
      {{"-q"}, unreachable() + notSent("vdrunscheduler"), 1},
      {{"word"}, unreachable() + notSent("vdrunscheduler"), 1},
  };
  runTable("vdrunscheduler", rows);
}

}  // namespace
}  // namespace job_control_options
