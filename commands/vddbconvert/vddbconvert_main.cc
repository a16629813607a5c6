// vddbconvert: rewrites a stopped queue daemon's job queue into a new one
// of this build's format, run by the administrator in the spool folder.
// Every job and step is decoded by this build and encoded again; -o also
// rewrites the jobs' operating-system tests. The new queue is put in place
// only when every record was read and every job stored; the old queue and
// the history file are kept under backup names. -d only lists the queue.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "commands/support/command_printers.h"
#include "commands/support/job_dump.h"
#include "commands/vddbconvert/opsys_rewrite.h"
#include "commands/vddbconvert/queue_switch.h"
#include "vdapi/client/api_process.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/build_info.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_machines.h"
#include "vdapi/store/durable_file.h"
#include "vdapi/store/job_queue.h"

namespace {

constexpr unsigned long long kMsg = D_ALWAYS | D_NOHEADER | D_NLS;
const char* const kName = vd::kConverterName;
// exit(999), which a shell reads as 231.
constexpr int kFailed = 999;
constexpr int kUsageError = 255;

vd::CommandPrinters* printers = nullptr;

// Process-wide state, all set before the conversion starts.
std::string halvix_level;  // -o's value in double quotes; empty without -o
bool display_only = false;
bool display_flag = false;
JobQueue* queue_out = nullptr;
unsigned numJobs = 0;
unsigned numSteps = 0;
unsigned notStored = 0;

[[noreturn]] void finish(int status) {
  delete ApiProcess::theApiProcess;
  printers->release();
  exit(status);
}

void usage(int extended) {
  const char* before = vd::kPreviousRelease;
  const char* now = vd::kRelease;
  dprintfx(kMsg, 9, 1,
           "Usage: %1$s [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n"
           "\t-o <OpSys> : Convert Release %2$s spool to Release %3$s spool, \n"
           "\t             forcing OpSys test to: 'OpSys == \"<OpSys>\"' if it occurs\n"
           "\t             in Requirements or Preferences\n"
           "\t-d : Display contents of input spool (no conversion)\n"
           "\t-D : Convert Release %4$s spool to Release %5$s spool and\n"
           "\t     display contents of output spool after conversion\n"
           "\t-? : display syntax message\n"
           "\t-H : display extended help information\n"
           "\t-v : display version number\n\n",
           kName, before, now, before, now);
  if (!extended) return;
  dprintfx(kMsg, 9, 2,
           "%1$s: This utility is intended to assist Vandrel administrators in migrating a  \n"
           "Vandrel cluster from Release %2$s to Release %3$s.\n\n"
           "If completing or flushing all existing Vandrel jobs prior to converting from\n"
           "the current release is not possible, then the Vandrel administrator can\n"
           "use this utility to create job_queue.dir and job_queue.pag files compatible\n"
           "with Release %4$s from the Release %5$s files.\n\n"
           "After the Schedd node to be migrated has been drained and stopped, the\n"
           "Vandrel administrator should login to the machine and change to the\n"
           "local Vandrel \"spool\" directory.  Then she or he should execute the \"vddbconvert\"\n"
           "command to migrate from %6$s to %7$s.  If the operating\n"
           "system requirement must be changed, specify the new operating system with the\n"
           "\"-o\" option.\n\n"
           "\"vddbconvert\" saves a copy of the job_queue.dir and job_queue.pag files as\n"
           "job_queue%8$s.dir and job_queue%9$s.pag before converting the files.\n"
           "The history file is also backed up to history%10$s.\n\n",
           kName, before, now, now, before, before, now, "_in", "_in", "_in");
}

// The version line of this program, printed as it stands: the common
// catalogue number 1, 1 carries every other program's form.
void printVersion() {
  dprintfx(D_ALWAYS | D_NOHEADER, "%1$s: \t\t %2$s  %3$s  %4$s  %5$s  %6$d\n", kName, vd::kRelease, vd::kBuildTag,
           vd::kBuildDate, vd::kBuildPlatform, 121);
}

void cannotOpen(const char* queue, VdError* why) {
  dprintfx(kMsg, 9, 12,
           "%1$s Error: Unable to open the files %2$s.dir, %3$s.pag\n"
           "This program must be run as the primary \"vandl\" userid from\n"
           "the local Vandrel \"spool\" directory.\n",
           kName, queue, queue);
  if (why != nullptr) {
    // The library's reason, on a line of its own.
    string reason;
    why->explain(reason);
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", reason.c_str());
    delete why;
  }
}

// The queue at `name`, or null with message 12 and the library's reason.
JobQueue* openQueue(const char* name, int flags) {
  try {
    return new JobQueue(name, flags, 0600);
  } catch (VdError* e) {
    cannotOpen(name, e);
    return nullptr;
  }
}

int printJob(Job* job) {
  print_job(job, std::cerr);
  delete job;
  return 0;
}

// Rewrites the OpSys tests of every node of every step; the number of
// steps visited. An expression that would no longer scan is kept, named.
int makeCompatible(Job& job, const std::string& opsys) {
  int steps = 0;
  UiLink<JobStep>* cursor = nullptr;
  for (JobStep* step = job.firstStep(cursor); step != nullptr; step = job.nextStep(cursor)) {
    steps++;
    UiLink<Node>* nc = nullptr;
    for (Node* node = step->nodes().list().next(nc); node != nullptr; node = step->nodes().list().next(nc)) {
      for (string* expr : {&node->requirements(), &node->preferences()}) {
        std::string text(expr->c_str());
        if (vd::convertOpSys(text, opsys) < 0) {
          dprintfx(kMsg, 9, 18,
                   "%1$s: Job %2$s keeps the expression %3$s: with its OpSys test rewritten it would not be an "
                   "expression.\n",
                   kName, job.id().c_str(), expr->c_str());
          continue;
        }
        *expr = text.c_str();
      }
    }
  }
  return steps;
}

// The scan callback of a conversion: owns `job` and frees it once stored.
int convert(Job* job) {
  if (!halvix_level.empty()) makeCompatible(*job, halvix_level);
  if (job->queueKey() < 0) job->setQueueKey(job->number());
  if (queue_out->store(*job, 1) != 0) {
    dprintfx(kMsg, 9, 14, "%1$s: Unable to store job %2$u, %3$s in %4$s files.\n", kName,
             static_cast<unsigned>(job->number()), job->name().c_str(), "job_queue_out");
    notStored++;
    delete job;
    return 0;
  }
  unsigned steps = static_cast<unsigned>(job->stepList().count());
  dprintfx(kMsg, 9, 5, "%1$s: Job %2$u (%3$s) with %4$u steps converted to the Release %5$s format.\n", kName,
           static_cast<unsigned>(job->number()), job->name().c_str(), steps, vd::kRelease);
  // Numbers are handed out in key order, not number order, and a job held
  // for another queue daemon carries that daemon's number: a refusal to go
  // down is no failure of the job. The recorded bound is set at the end.
  queue_out->setCluster(job->number());
  numJobs++;
  numSteps += steps;
  delete job;
  return 0;
}

void cannotComplete(const char* what, int err) {
  dprintfx(kMsg, 9, 24, "%1$s: Cannot complete %2$s: %3$s.\n", kName, what, strerror(err));
}

// Nothing switched: the output goes, the old queue stays live.
[[noreturn]] void abandon() {
  vd::removeOutputQueue();
  dprintfx(kMsg, 9, 23, "%1$s: Nothing has been converted: %2$s is left as it was and %3$s is removed.\n", kName,
           "job_queue", "job_queue_out");
  finish(kFailed);
}

// True when `lock` holds queue `name`; else the reason is printed.
bool lockQueue(vd::QueueLock& lock, const char* name) {
  if (lock.take(name)) return true;
  dprintfx(kMsg, 9, 20, "%1$s: Cannot lock %2$s.dir: %3$s.\n", kName, name,
           errno == EWOULDBLOCK ? "queue in use" : strerror(errno));
  return false;
}

// The new pair gets the old pair's owner and group.
void giveOutputTheOwnerOf(const char* pag) {
  struct stat st;
  if (geteuid() != 0 || ::stat(pag, &st) != 0) return;
  for (const char* name : {"job_queue_out.dir", "job_queue_out.pag"}) {
    if (::chown(name, st.st_uid, st.st_gid) != 0) {
      cannotComplete(name, errno);
      abandon();
    }
  }
}

void parseOptions(int argc, char** argv) {
  opterr = 0;
  int c;
  // getopt answers '?' both for "-?" and for a mistake; only a mistake
  // sets optopt.
  while ((optopt = 0, c = getopt(argc, argv, "o:dDvH?")) != -1) {
    switch (c) {
      case 'o':
        if (!vd::usableOpSysValue(optarg)) {
          dprintfx(kMsg, 9, 19,
                   "%1$s: The OpSys value given with -o cannot hold a double quote or a control character.\n",
                   kName);
          usage(0);
          finish(kUsageError);
        }
        halvix_level = std::string("\"") + optarg + "\"";
        break;
      case 'd':
        display_only = true;
        break;
      case 'D':
        display_flag = true;
        break;
      case 'v':
        printVersion();
        finish(0);
      case 'H':
        usage(1);
        finish(0);
      default:
        // "-?" asks for the usage; an unknown letter or -o without its
        // value is a mistake that a script must see.
        usage(0);
        finish(c == '?' && optopt == 0 ? 0 : kUsageError);
    }
  }
  if (optind < argc) {
    usage(0);
    finish(kUsageError);
  }
}

// -d: the jobs of the input queue, on standard error.
[[noreturn]] void displayInput() {
  JobQueue* in = openQueue("job_queue", O_RDONLY);
  if (in == nullptr) finish(kFailed);
  Job::_allocFcn = LmJob::createLmJob;
  in->scan(printJob);
  delete in;
  finish(0);
}

// The history file's own path followed by "_in"; empty without HISTORY.
std::string historyPath() { return std::string(param("HISTORY").c_str()); }

void renameHistory(const std::string& history) {
  if (history.empty()) {
    dprintfx(kMsg, 9, 21, "%1$s: No HISTORY file is configured: no history file is renamed.\n", kName);
    return;
  }
  std::string backup = history + "_in";
  if (::rename(history.c_str(), backup.c_str()) == 0) {
    dprintfx(kMsg, 9, 6, "%1$s: %2$s has been renamed to %3$s\n", kName, history.c_str(), backup.c_str());
  } else {
    vd::reportRenameFailure(history, backup, errno);
  }
}

// The conversion proper: every job of "job_queue" into "job_queue_out",
// both closed at the end. Returns only when every record was read and
// every job stored; otherwise nothing is switched.
void convertQueue() {
  JobQueue* in = openQueue("job_queue", O_RDONLY);
  if (in == nullptr) finish(kFailed);
  queue_out = openQueue("job_queue_out", O_RDWR | O_CREAT);
  if (queue_out == nullptr) {
    delete in;
    finish(kFailed);
  }
  // Nothing reads the new queue before it is in place: one sync at its
  // close instead of one per job.
  if (queue_out->setBulkMode() != 0) {
    cannotComplete("job_queue_out", errno);
    delete in;
    delete queue_out;
    abandon();
  }
  Job::_allocFcn = LmJob::createLmJob;
  JobQueue::Skipped skipped;
  int handed = in->scan(convert, skipped);
  // The numbers continue after every number the old queue handed out,
  // also those of jobs that have left it for the history.
  int bound = in->numberBound();
  bool failed = handed < 0 || skipped.jobs > 0 || skipped.steps > 0 || notStored > 0;
  // The receipts go too: without them a hand-over offered again after the
  // upgrade would be taken a second time.
  if (!failed) {
    int receiptsLost = 0;
    int receipts = in->scanReceipts([&receiptsLost](const JobQueue::Receipt& receipt) {
      if (queue_out->storeReceipt(receipt) != 0) ++receiptsLost;
    });
    if (receipts < 0 || receiptsLost > 0) {
      cannotComplete("job_queue_out", errno);
      failed = true;
    }
  }
  if (!failed && bound > 1 && queue_out->setCluster(bound - 1) != 0 && errno != EINVAL) failed = true;
  if (failed) {
    dprintfx(kMsg, 9, 17,
             "%1$s: %2$d job records and %3$d step records of %4$s could not be read and %5$u jobs could not be "
             "stored.\n",
             kName, handed < 0 ? -1 : skipped.jobs, skipped.steps, "job_queue", notStored);
  }
  int outClosed = queue_out->close();
  int closeErr = errno;
  delete queue_out;
  queue_out = nullptr;
  in->close();
  delete in;
  if (!failed && outClosed != 0) {
    cannotComplete("job_queue_out", closeErr);
    failed = true;
  }
  if (failed) abandon();
}

}  // namespace

int main(int argc, char** argv) {
  MyName = kName;
  printers = new vd::CommandPrinters(kName, 0);
  parseOptions(argc, argv);

  vd::CommandPrinters::use(nullptr);
  try {
    ApiProcess::create(1);
  } catch (VdError* e) {
    vd::CommandPrinters::use(printers->out());
    e->explain(D_ALWAYS, 1);
    delete e;
    finish(kFailed);
  }
  vd::CommandPrinters::use(printers->out());
  // A step's machine whose name no longer resolves keeps its record: the
  // restarted queue daemon matches a running step to it.
  vd::setKeepUnresolvedMachines(true);

  if (display_only) displayInput();

  const std::string history = historyPath();
  const std::string historyBackup = history.empty() ? "" : history + "_in";
  std::string stale = vd::staleConversionFile(historyBackup);
  if (!stale.empty()) {
    dprintfx(kMsg, 9, 16,
             "%1$s: %2$s is left from an earlier conversion: move it away or remove it, then run %1$s again.\n",
             kName, stale.c_str());
    finish(kFailed);
  }

  convertQueue();
  giveOutputTheOwnerOf("job_queue.pag");

  // Both queues stay locked to the end: a queue daemon started now is
  // refused instead of opening a queue about to be replaced.
  vd::QueueLock outLock, inLock;
  // The output's lock held by another opener leaves the output to it.
  if (!lockQueue(outLock, "job_queue_out")) finish(kFailed);
  if (!lockQueue(inLock, "job_queue")) abandon();
  for (const char* name : {"job_queue", "job_queue_out"}) {
    std::string log = vd::leftLog(name);
    if (!log.empty()) {
      dprintfx(kMsg, 9, 22, "%1$s: %2$s holds commits that a rename would leave behind.\n", kName, log.c_str());
      abandon();
    }
  }

  switch (vd::switchQueues()) {
    case vd::SwitchResult::kSwitched:
      break;
    case vd::SwitchResult::kOldInPlace:
      abandon();
    case vd::SwitchResult::kHalfRenamed:
      finish(kFailed);
  }
  renameHistory(history);
  if (vd::syncFolderOf("job_queue") != 0) {
    cannotComplete("the spool folder", errno);
    finish(kFailed);
  }
  // The display opens the new queue like any other opener.
  inLock.release();
  outLock.release();

  dprintfx(kMsg, 9, 7,
           "%1$s: SUMMARY:\nNumber of jobs in converted job_queue     : %2$u\n"
           "Number of job steps in converted job_queue: %3$u\n\nThe files:\n%4$s.dir and %5$s.pag\n"
           "have been renamed to\n%6$s.dir and %7$s.pag\n\nYou may now bring up Vandrel %8$s\n",
           kName, numJobs, numSteps, "job_queue", "job_queue", "job_queue_in", "job_queue_in", vd::kRelease);
  if (display_flag) {
    if (JobQueue* shown = openQueue("job_queue", O_RDONLY)) {
      shown->scan(printJob);
      delete shown;
    }
  }
  finish(0);
}
