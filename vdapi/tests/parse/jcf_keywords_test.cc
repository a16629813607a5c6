// Every keyword with one good value (the field it fills) and one bad value
// (the error, naming the line).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jcf_test_support.h"
#include "vdapi/parse/jcf_values.h"
#include "vdapi/parse/keytab.h"

namespace {

using vd_test::Parsed;

// Feeds short job command files to the parser and checks either the fields of the resulting job or
// the words of the refusal. The table kCases pairs good and bad values of a keyword, fileWith
// wraps a value in a four-line file, and EveryKeywordGoodAndBad runs the rows and compares their
// number with the parser's own keytab. Keywords that depend on other lines, values that are
// changed with a note, and malformed lines are covered by the tests after it.
struct KeywordCase {
  const char* keyword;
  const char* type;  // job_type of the step
  const char* good;
  // Checks the parsed job for the good value. It is null where a good value needs further lines in
  // the file, as dependency needs an earlier named step; the table loop then skips the good half
  // and runs just the bad value.
  std::function<bool(Parsed&)> filled;
  const char* bad;      // "\xc3\xa9" (not ASCII) for free texts
  const char* refusal;  // part of the error text
};

// Returns a reference into the first step of the parsed job, so it may be used only after a parse
// that succeeded and while that Parsed object lives.
StepVars& vars(Parsed& p) { return p.step(0)->stepVars(); }

// The last two bytes are the UTF-8 form of one accented letter, and both lie above 127. Free text
// takes nearly any ASCII value, so this is the bad value for keywords that have no syntax of their
// own to break.
const char* kNonAscii = "caf\xc3\xa9";

// A row's type must be a job_type that allows the keyword. Otherwise the good value would be
// refused, and the bad one would be refused for the wrong reason.
const KeywordCase kCases[] = {
    {"executable", "serial", "bin/date",
     [](Parsed& p) {
       // A relative executable is resolved against the directory of the command file, not against
       // initialdir. For a file at /tmp/x/job.cmd the value bin/date becomes /tmp/x/bin/date.
       return p.task(0, 0)->taskVars().executable().compare(
                  (p.path.substr(0, p.path.rfind('/')) + "/bin/date").c_str()) == 0;
     },
     kNonAscii, "not ASCII"},
    {"arguments", "serial", "-u +%s",
     [](Parsed& p) { return p.task(0, 0)->taskVars().execArgs().compare("-u +%s") == 0; }, kNonAscii, "not ASCII"},
    {"input", "serial", "in.txt", [](Parsed& p) { return vars(p).inputFile().compare("in.txt") == 0; }, kNonAscii,
     "not ASCII"},
    {"output", "serial", "out.$(jobid)", [](Parsed& p) { return vars(p).outputFile().compare("out.$(jobid)") == 0; },
     kNonAscii, "not ASCII"},
    {"error", "serial", "/tmp/err", [](Parsed& p) { return vars(p).errorFile().compare("/tmp/err") == 0; }, kNonAscii,
     "not ASCII"},
    {"initialdir", "serial", "/var/tmp", [](Parsed& p) { return vars(p).initialDir().compare("/var/tmp") == 0; },
     kNonAscii, "not ASCII"},
    {"machine_order", "serial", "CPUS", [](Parsed& p) { return vars(p).machineOrder() == 1; }, "fastest",
     "machprio or cpus"},
    {"notify_user", "serial", "ops@example.org",
     [](Parsed& p) { return vars(p).notifyUser().compare("ops@example.org") == 0; }, kNonAscii, "not ASCII"},
    {"notification", "serial", "Never", [](Parsed& p) { return vars(p).notification() == NOTIFY_NEVER; }, "sometimes",
     "always, error, start, never or complete"},
    {"checkpoint", "serial", "interval", [](Parsed& p) { return vars(p).checkpoint() == CKPT_INTERVAL; }, "maybe",
     "no, yes or interval"},
    {"environment", "serial", "COPY_ALL; !LANG; TERM=vt100; $HOME",
     [](Parsed& p) {
       // The order of the entries matters here. TERM, set explicitly, comes last of the three,
       // although $HOME is written after it: HOME is already at the front, and naming it again
       // adds no second entry.
       Vector<string>& e = vars(p).environment();
       return e.size() == 3 && e[0].compare("HOME=/home/fixture") == 0 && e[2].compare("TERM=vt100") == 0;
     },
     "=novalue", "COPY_ALL, NAME=value"},
    {"shell", "serial", "/bin/ksh", [](Parsed& p) { return vars(p).shell().compare("/bin/ksh") == 0; }, kNonAscii,
     "not ASCII"},
    {"startdate", "serial", "12/31/2030 23:59:58",
     [](Parsed& p) {
       // The fields of struct tm are offset: tm_year counts from 1900, so 130 is 2030, and tm_mon
       // counts from 0, so 11 is December. With tm_isdst at -1 mktime works out daylight saving
       // time itself, which keeps the expected value right in whatever time zone the test runs.
       struct tm tm = {};
       tm.tm_year = 130;
       tm.tm_mon = 11;
       tm.tm_mday = 31;
       tm.tm_hour = 23;
       tm.tm_min = 59;
       tm.tm_sec = 58;
       tm.tm_isdst = -1;
       return vars(p).startDate() == mktime(&tm);
     },
     "02/30/2030 10:00", "no such date"},
    {"tracker", "serial", "/usr/bin/track -v -x",
     [](Parsed& p) {
       // The value is split at the first blank: the program goes into one field and the rest, with
       // its inner blank, into the other.
       return p.step(0)->tracker().compare("/usr/bin/track") == 0 && p.step(0)->trackerArgs().compare("-v -x") == 0;
     },
     kNonAscii, "not ASCII"},
    {"user_priority", "serial", "75", [](Parsed& p) { return p.step(0)->prio() == 75; }, "-3", "between 0 and"},
    {"class", "serial", "long", [](Parsed& p) { return vars(p).jobClass().compare("long") == 0; }, "long short",
     "one word"},
    {"requirements", "serial", "(Arch == \"x86_64\") && (Memory >= 64)",
     [](Parsed& p) { return p.node(0)->requirements().compare("(Arch == \"x86_64\") && (Memory >= 64)") == 0; },
     "(Arch == ", "incomplete"},
    {"preferences", "serial", "(Memory >= 128)",
     [](Parsed& p) { return p.node(0)->preferences().compare("(Memory >= 128)") == 0; }, "(Adapter == \"css0\")",
     "cannot name Adapter"},
    {"nqs_submit", "nqs", "batch", [](Parsed& p) { return p.step(0)->nqsSubmitQueue().compare("batch") == 0; },
     "batch fast", "one queue"},
    {"nqs_query", "nqs", "batch fast", [](Parsed& p) { return p.step(0)->nqsQueryQueues().compare("batch fast") == 0; },
     kNonAscii, "not ASCII"},
    {"preemptable", "serial", "no", [](Parsed& p) { return p.step(0)->preemptable() == 0; }, "never", "yes or no"},
    {"restart", "serial", "no", [](Parsed& p) { return (vars(p).flags() & VARS_RESTART) == 0; }, "perhaps",
     "yes or no"},
    {"image_size", "serial", "2mb", [](Parsed& p) { return vars(p).imageSize() == 2048; }, "2 parsecs", "not a unit"},
    {"cpu_limit", "serial", "1:00:00,30:00",
     [](Parsed& p) {
       // The hard limit is written first. 1:00:00 gives 3600 seconds and 30:00 gives 1800, and the
       // step's flag records that the user set this limit. The bad value 10,20 is refused because
       // its soft limit of 20 exceeds the hard limit of 10.
       return vars(p).processLimit(LIMIT_CPU).hard() == 3600 && vars(p).processLimit(LIMIT_CPU).soft() == 1800 &&
              (p.step(0)->flags() & CPU_LIMIT_USER) != 0;
     },
     "10,20", "soft limit is above"},
    {"data_limit", "serial", "1gb",
     [](Parsed& p) {
       // A single value fills both the hard and the soft limit. The amount is held in bytes, so
       // 1gb is 1 shifted left by 30, whereas image_size above holds 2mb as 2048.
       return vars(p).processLimit(LIMIT_DATA).hard() == (1LL << 30) &&
              vars(p).processLimit(LIMIT_DATA).soft() == (1LL << 30);
     },
     "lots", "whole number"},
    {"core_limit", "serial", "unlimited,0",
     [](Parsed& p) {
       // Unlimited is stored as -1. A soft limit of 0 must still pass beneath it, so the
       // comparison of soft with hard cannot treat -1 as an ordinary number, or 0 would count as
       // above it.
       return vars(p).processLimit(LIMIT_CORE).hard() == -1 && vars(p).processLimit(LIMIT_CORE).soft() == 0 &&
              (p.step(0)->flags() & CORE_LIMIT_USER) != 0;
     },
     "1,2,3", "hard[,soft]"},
    {"file_limit", "serial", "2kw", [](Parsed& p) { return vars(p).processLimit(LIMIT_FILE).hard() == 8192; },
     "9999999999999eb", "too large"},
    {"stack_limit", "serial", "8mb,4mb", [](Parsed& p) { return vars(p).processLimit(LIMIT_STACK).soft() == 4 << 20; },
     "mb", "whole number"},
    {"rss_limit", "serial", "100",
     [](Parsed& p) {
       // A number without a unit is stored as written.
       return vars(p).processLimit(LIMIT_RSS).hard() == 100 && (p.step(0)->flags() & RSS_LIMIT_USER) != 0;
     },
     "-5", "whole number"},
    {"hold", "serial", "usersys",
     [](Parsed& p) {
       // The one word must show up in two places: the hold value in the step's variables and both
       // hold bits in the step's flags. Comparing the masked flags with both bits, instead of
       // testing for nonzero, catches the case where just one of them is set.
       return vars(p).hold() == HOLD_USERSYS &&
              (p.step(0)->flags() & (USER_HOLD | SYSTEM_HOLD)) == (USER_HOLD | SYSTEM_HOLD);
     },
     "admin", "user, system or usersys"},
    {"account_no", "serial", "A-17", [](Parsed& p) { return vars(p).account().compare("A-17") == 0; }, "A 17",
     "one word"},
    {"comment", "serial", "nightly run", [](Parsed& p) { return vars(p).comment().compare("nightly run") == 0; },
     kNonAscii, "not ASCII"},
    {"min_processors", "parallel", "2",
     [](Parsed& p) { return p.node(0)->minInstances() == 2 && p.node(0)->maxInstances() == 2; }, "0", "between 1"},
    {"max_processors", "parallel", "4",
     [](Parsed& p) { return p.node(0)->minInstances() == 1 && p.node(0)->maxInstances() == 4; }, "x", "whole number"},
    {"job_type", "serial", "Skyloom", [](Parsed& p) { return p.step(0)->mode() == MODE_SKY_LOOM; }, "pvm3",
     "does not support PVM3"},
    {"step_name", "serial", "prep.1", [](Parsed& p) { return p.step(0)->name().compare("prep.1") == 0; }, "123",
     "all digits"},
    {"dependency", "serial", "", nullptr, "(first == 0", "dependency is terms"},
    {"parallel_path", "parallel", "/opt/mpi/bin", [](Parsed& p) { return p.notes.size() == 1; }, kNonAscii,
     "not ASCII"},
    {"job_cpu_limit", "serial", "2:00",
     [](Parsed& p) {
       // 2:00 is read as minutes and seconds, 120 in all. The bad value 1:75 has the right form
       // but its seconds are out of range.
       return vars(p).jobCpuLimit().hard() == 120 && vars(p).jobCpuLimit().kind() == LIMIT_KIND_JOB_CPU;
     },
     "1:75", "[[hh:]mm:]ss"},
    {"group", "serial", "chem", [](Parsed& p) { return vars(p).group().compare("chem") == 0; }, "chem phys",
     "one word"},
    {"number", "serial", "2", [](Parsed& p) { return p.job->stepCount() == 2; }, "4097", "between 0 and 4096"},
    {"wall_clock_limit", "serial", "1:00:00,50:00",
     [](Parsed& p) {
       // The limit is also kept in a second field, wallClockOriginal, so a change to how the limit
       // is stored has to fill both. 1:00:00 is 3600 seconds and 50:00 is 3000.
       return vars(p).wallClockLimit().hard() == 3600 && vars(p).wallClockLimit().soft() == 3000 &&
              vars(p).wallClockOriginal().hard() == 3600;
     },
     "1:00,2:00", "soft limit is above"},
    {"network.TOVA", "parallel", "sn0,not_shared,US,high,instances=max,rcxtblocks=2",
     [](Parsed& p) {
       // The part of the keyword after the dot becomes the comm name. The value itself is read by
       // position as type, sharing, mode and level, followed by name=value pairs, and
       // instances=max is stored as the constant kInstancesMax.
       AdapterReq* a = p.adapter(0, 0);
       return a && a->name().compare("sn0") == 0 && a->comm().compare("TOVA") == 0 &&
              a->sharing() == AdapterReq::NOT_SHARED && a->subsystem() == AdapterReq::US &&
              a->commLevel() == AdapterReq::HIGH && a->instances() == vd::kInstancesMax && a->rcxtBlocks() == 2;
     },
     "sn0,IP,rcxtblocks=two", "rcxtblocks must be a whole number"},
    {"network.MPI", "parallel", "css0,,US,,instances=2",
     [](Parsed& p) {
       // Empty positions keep their place in the list. In css0,,US,,instances=2 the sharing is
       // left empty and becomes SHARED, and US is still read as the mode.
       AdapterReq* a = p.adapter(0, 0);
       return a && a->comm().compare("MPI") == 0 && a->subsystem() == AdapterReq::US && a->instances() == 2 &&
              a->sharing() == AdapterReq::SHARED;
     },
     "css0,fast", "not a usage"},
    {"node", "parallel", ",4",
     [](Parsed& p) { return p.node(0)->minInstances() == 1 && p.node(0)->maxInstances() == 4; }, "4,2",
     "minimum is above"},
    {"node_usage", "serial", "slice_not_shared", [](Parsed& p) { return p.step(0)->sharing() == SLICE_NOT_SHARED; },
     "private", "shared, not_shared"},
    {"tasks_per_node", "parallel", "8",
     [](Parsed& p) { return p.task(0, 1)->numTasks() == 8 && p.node(0)->initiatorCount() == 8; }, "0", "between 1"},
    {"total_tasks", "parallel", "16",
     [](Parsed& p) { return p.task(0, 1)->numTasks() == 16 && p.node(0)->initiatorCount() == 0; }, "many",
     "whole number"},
    {"network.PVM", "parallel", "", nullptr, "ethernet", "does not support PVM3"},
    {"blocking", "parallel", "", nullptr, "unlimited", "needs total_tasks"},
    {"task_geometry", "parallel", "{(0,2) (1,3)}",
     [](Parsed& p) {
       // Each pair of parentheses is one node and each number one task id, so {(0,2) (1,3)} makes
       // 2 nodes and 4 tasks. The bad value holds three ids, which must then be 0 to 2, and its 3
       // falls outside.
       return p.step(0)->taskGeometry().compare("{(0,2) (1,3)}") == 0 && p.node(0)->minInstances() == 2 &&
              p.task(0, 1)->numTasks() == 4;
     },
     "{(0,2) (3)}", "ids must be 0 to 2"},
    {"resources", "serial", "ConsumableCpus(2) ConsumableMemory(2 gb)",
     [](Parsed& p) {
       // Memory amounts are stored in megabytes, so 2 gb becomes 2048, and the blank before the
       // unit is accepted. The CPU count has no unit and stays 2.
       VdResourceReq* m = p.task(0, 0)->findResourceReq("ConsumableMemory");
       VdResourceReq* c = p.task(0, 0)->findResourceReq("ConsumableCpus");
       return m && c && m->amount() == 2048 && c->amount() == 2;
     },
     "ConsumableCpus 2", "no value in parentheses"},
    {"restart_from_ckpt", "serial", "yes", [](Parsed& p) { return (vars(p).flags() & VARS_RESTART_FROM_CKPT) != 0; },
     "again", "yes or no"},
    {"ckpt_dir", "serial", "/ckpt", [](Parsed& p) { return vars(p).ckptDir().compare("/ckpt") == 0; }, kNonAscii,
     "not ASCII"},
    {"ckpt_file", "serial", "step.ckpt", [](Parsed& p) { return vars(p).ckptFile().compare("step.ckpt") == 0; },
     kNonAscii, "not ASCII"},
    {"restart_on_same_nodes", "serial", "YES",
     [](Parsed& p) { return (vars(p).flags() & VARS_RESTART_ON_SAME_NODES) != 0; }, "y", "yes or no"},
    {"ckpt_time_limit", "serial", "10:00",
     [](Parsed& p) {
       return vars(p).ckptTimeLimit().hard() == 600 && vars(p).ckptTimeLimit().kind() == LIMIT_KIND_CKPT_TIME;
     },
     "ten", "[[hh:]mm:]ss"},
    {"network.MPI_TOVA", "parallel", "css0,shared,IP",
     [](Parsed& p) {
       // The lookup by comm name guards against the longer keyword being taken for network.MPI,
       // whose name is a prefix of this one.
       AdapterReq* a = p.adapter(0, 0);
       return a && a->comm().compare("MPI_TOVA") == 0 && a->subsystem() == AdapterReq::IP;
     },
     ",shared", "type comes first"},
    {"large_page", "serial", "M", [](Parsed& p) { return p.step(0)->largePage() == LARGE_PAGE_M; }, "X", "Y, M or N"},
    {"bulkxfer", "serial", "yes", [](Parsed& p) { return (p.step(0)->flags() & BULKXFER) != 0; }, "fast", "yes or no"},
    {"env_copy", "serial", "master", [](Parsed& p) { return vars(p).envCopy() == 1; }, "some", "all or master"},
    {"cluster_list", "serial", "east west",
     [](Parsed& p) {
       // The pointer is tested first, so that a job without cluster information fails the row and
       // does not crash the run. Two named clusters also set the metric request.
       ClusterInfo* c = p.job->clusterInfo();
       return c && c->requestedClusters().size() == 2 && c->metricRequest() == 1;
     },
     "east any", "any stands alone"},
    {"cluster_input_file", "serial", "/home/u/in, /scratch/in",
     [](Parsed& p) {
       // The cursor starts as null, and next then returns the first entry. The blank after the
       // comma must not become part of the remote path.
       UiLink<ClusterFile>* c = nullptr;
       ClusterFile* f = p.job->clusterInputFiles().next(c);
       return f && f->localPath().compare("/home/u/in") == 0 && f->remotePath().compare("/scratch/in") == 0;
     },
     "/home/u/in", "two full paths"},
    {"cluster_output_file", "serial", "/home/u/out,/scratch/out",
     [](Parsed& p) {
       UiLink<ClusterFile>* c = nullptr;
       return p.job->clusterOutputFiles().next(c) != nullptr;
     },
     "out, /scratch/out", "two full paths"},
    {"rset", "serial", "RSET_MCM_AFFINITY",
     [](Parsed& p) { return p.step(0)->rsetType() == RSET_MCM_AFFINITY && p.step(0)->mcmOption(2) == MCM_ACCUMULATE; },
     "two words",
     "one word"},
    {"mcm_affinity_options", "serial", "", nullptr, "mcm_mem_req", "needs rset = rset_mcm_affinity"},
    {"ckpt_execute_dir", "serial", "/ckpt/exec",
     [](Parsed& p) {
       // The source is checked along with the path because the step records where the directory
       // came from, here the job itself.
       return vars(p).ckptExecuteDir().compare("/ckpt/exec") == 0 && vars(p).ckptExecDirSrc() == CKPT_EXECDIR_FROM_JOB;
     },
     kNonAscii, "not ASCII"},
    {"sk_size", "skyloom", "512", [](Parsed& p) { return vars(p).skSize() == 512; }, "0", "between 1"},
    {"sk_shape", "skyloom", "8x8x16", [](Parsed& p) { return vars(p).skShape()[2] == 16; }, "8x8", "XxYxZ"},
    {"sk_connection", "skyloom", "prefer_torus", [](Parsed& p) { return vars(p).skConnection() == SK_PREFER_TORUS; },
     "ring", "torus, mesh"},
    {"sk_rotate", "skyloom", "false", [](Parsed& p) { return (vars(p).flags() & VARS_SK_ROTATE) == 0; }, "no",
     "true or false"},
    {"sk_node_mode", "skyloom", "VN", [](Parsed& p) { return vars(p).skNodeMode() == 2; }, "XY", "CO or VN"},
    {"sk_partition", "skyloom", "R00-M0", [](Parsed& p) { return vars(p).skPartition().compare("R00-M0") == 0; },
     "R00 M0", "one word"},
};

std::string fileWith(const char* type, const char* keyword, const char* value) {
  return std::string("#!/bin/sh\n# @ job_type = ") + type + "\n# @ " + keyword + " = " + value + "\n# @ queue\n";
}

TEST(JcfKeywords, EveryKeywordGoodAndBad) {
  vd_test::TempDir dir;
  int covered = 0;
  for (const KeywordCase& c : kCases) {
    SCOPED_TRACE(c.keyword);
    if (c.filled) {
      Parsed good = vd_test::parseText(dir, fileWith(c.type, c.keyword, c.good));
      // This has to be an ASSERT, because the checks in filled reach through the job and its
      // steps, and a refused file leaves the job null. The first good value refused therefore ends
      // the whole table run.
      ASSERT_EQ(good.error, "");
      EXPECT_TRUE(c.filled(good)) << c.good;
    }
    Parsed bad = vd_test::parseText(dir, fileWith(c.type, c.keyword, c.bad));
    // A refusal must leave no job behind, so a caller cannot go on with a half-filled one. The
    // three checks after it look for the file and line, the reason particular to this row, and the
    // message number's common beginning.
    EXPECT_EQ(bad.job, nullptr);
    EXPECT_NE(bad.error.find("job.cmd, line 3:"), std::string::npos) << bad.error;
    EXPECT_NE(bad.error.find(c.refusal), std::string::npos) << bad.error;
    EXPECT_NE(bad.error.find("vdparse: 3861-7"), std::string::npos) << bad.error;
    ++covered;
  }
  // Each keyword of the table that belongs in a job command file is here
  // once (job_name and cluster_list are job-wide: see below).
  int keywords = 0;
  // Counts the keywords that need a row. The entry for queue is left out since it takes no value,
  // and job_name since it is tested further down; cluster_list does have a row and is counted.
  // After a new keyword is added to keytab up to KW_LAST_JOB_KEYWORD, the totals differ until
  // kCases gets its row.
  for (const KEYTAB& k : keytab) {
    if (k.code <= vd::KW_LAST_JOB_KEYWORD && k.code != vd::KW_QUEUE && k.code != vd::KW_JOB_NAME) ++keywords;
  }
  EXPECT_EQ(covered, keywords);
}

// Covers the good values that the table could not hold, because they need an earlier step or
// another keyword in the same step, together with refusals that depend on two lines or two words.
TEST(JcfKeywords, TheKeywordsThatNeedMoreThanOneLine) {
  vd_test::TempDir dir;
  Parsed dep = vd_test::parseText(dir,
                                  "# @ step_name = first\n# @ queue\n"
                                  "# @ dependency = (first == 0) || (first > 2 && first != CC_NOTRUN)\n# @ queue\n");
  ASSERT_EQ(dep.error, "");
  EXPECT_STREQ(dep.step(1)->dependency().c_str(), "(first == 0) || (first > 2 && first != CC_NOTRUN)");
  // No line in the file asks for an order: the dependency alone makes the step list sequential.
  EXPECT_EQ(dep.job->stepList().order(), STEPS_SEQUENTIAL);
  // The only step of this file has no predecessor, so any name in its dependency is unknown. The
  // refusal points at the dependency line and repeats both the value and the missing name.
  Parsed unknown = vd_test::parseText(dir, "# @ dependency = other == 0\n# @ queue\n");
  EXPECT_NE(unknown.error.find("line 1: the value \"other == 0\" of the keyword dependency is not valid: no earlier "
                               "step is named other"),
            std::string::npos)
      << unknown.error;

  // A blocking step's node maximum is its total of tasks; the minimum stays 1.
  struct BlockingCase {
    const char* blocking;
    int total;
    int kind;
    int factor;
  };
  // With a factor of 4 and 16 tasks the node maximum is 16, not 16 / 4 = 4. An unlimited blocking
  // stores a factor of 0, so the kind has to be read before the factor means anything.
  const BlockingCase blockingCases[] = {{"4", 16, BLOCKING_FACTOR, 4}, {"unlimited", 32, BLOCKING_UNLIMITED, 0}};
  for (const BlockingCase& c : blockingCases) {
    SCOPED_TRACE(c.blocking);
    Parsed blocking = vd_test::parseText(dir, std::string("# @ job_type = parallel\n# @ total_tasks = ") +
                                                  std::to_string(c.total) + "\n# @ blocking = " + c.blocking +
                                                  "\n# @ queue\n");
    ASSERT_EQ(blocking.error, "");
    EXPECT_EQ(blocking.step(0)->stepVars().blocking(), c.kind);
    EXPECT_EQ(blocking.step(0)->stepVars().blockingFactor(), c.factor);
    EXPECT_EQ(blocking.node(0)->maxInstances(), c.total);
    EXPECT_EQ(blocking.node(0)->minInstances(), 1);
    EXPECT_EQ(blocking.task(0, 1)->numTasks(), c.total);
  }
  Parsed over = vd_test::parseText(dir, "# @ job_type = parallel\n# @ total_tasks = 2\n# @ blocking = 4\n# @ queue\n");
  EXPECT_NE(over.error.find("line 3: the keyword blocking cannot be used here: the blocking factor is above"),
            std::string::npos)
      << over.error;

  Parsed mcm = vd_test::parseText(
      dir, "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req mcm_distribute\n# @ queue\n");
  ASSERT_EQ(mcm.error, "");
  // The index picks the group of options: 0 is memory, 1 is SNI and 2 is allocation. No SNI word
  // is given here, so that group stays at none.
  EXPECT_EQ(mcm.step(0)->mcmOption(0), MCM_REQUIRED);
  EXPECT_EQ(mcm.step(0)->mcmOption(1), MCM_NONE);
  EXPECT_EQ(mcm.step(0)->mcmOption(2), MCM_DISTRIBUTE);
  // Both words belong to the memory group, and a second choice within a group is refused instead
  // of replacing the first.
  Parsed twice = vd_test::parseText(
      dir, "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req mcm_mem_pref\n# @ queue\n");
  EXPECT_NE(twice.error.find("line 2:"), std::string::npos);
  EXPECT_NE(twice.error.find("mcm_mem_pref cannot be used with mcm_mem_req"), std::string::npos) << twice.error;

  Parsed named = vd_test::parseText(dir, "# @ job_name = nightly\n# @ cluster_list = any\n# @ queue\n");
  ASSERT_EQ(named.error, "");
  EXPECT_STREQ(named.job->name().c_str(), "nightly");
  EXPECT_EQ(named.job->clusterInfo()->metricRequest(), 1);
  // "any" reaches the exit as no candidates, as VD_CLUSTER_LIST=any does.
  EXPECT_EQ(named.job->clusterInfo()->requestedClusters().size(), 0);
  // Here the refusal speaks of the whole keyword line and not of the value, so the expected text
  // differs from the short form used in the table.
  Parsed badName = vd_test::parseText(dir, std::string("# @ job_name = ") + kNonAscii + "\n# @ queue\n");
  EXPECT_NE(badName.error.find("line 1: the keyword line holds characters that are not ASCII"), std::string::npos);
}

// Each MCM option word: the value stored, the name vdq shows for it, and
// whether the starter asks for memory affinity.
TEST(JcfKeywords, EveryMcmOptionWordReadsBackAsItsOwnName) {
  vd_test::TempDir dir;
  struct Row {
    const char* words;  // "" for rset alone: the defaults
    // These follow the option indexes 0, 1 and 2. The shown text has another order, with
    // allocation first, so the two must not be lined up by position.
    int memory, sni, allocation;
    const char* shown;  // allocation, memory, SNI as vdq -l puts them
    bool affinity;
  };
  // Only a required or preferred memory option turns affinity on; the SNI and allocation words
  // leave it off. A group that is not named keeps its default, which is none for memory and SNI
  // but accumulate for allocation. The last row takes one word from each group and shows that case
  // does not matter.
  const Row rows[] = {
      {"", MCM_NONE, MCM_NONE, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_NONE SNI_NONE", false},
      {"mcm_mem_req", MCM_REQUIRED, MCM_NONE, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_REQUIRED SNI_NONE", true},
      {"mcm_mem_pref", MCM_PREFERRED, MCM_NONE, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_PREFERRED SNI_NONE", true},
      {"mcm_mem_none", MCM_NONE, MCM_NONE, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_NONE SNI_NONE", false},
      {"mcm_sni_req", MCM_NONE, MCM_REQUIRED, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_NONE SNI_REQUIRED", false},
      {"mcm_sni_pref", MCM_NONE, MCM_PREFERRED, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_NONE SNI_PREFERRED", false},
      {"mcm_sni_none", MCM_NONE, MCM_NONE, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_NONE SNI_NONE", false},
      {"mcm_distribute", MCM_NONE, MCM_NONE, MCM_DISTRIBUTE, "ALLOC_DISTRIBUTE MEMORY_NONE SNI_NONE", false},
      {"mcm_accumulate", MCM_NONE, MCM_NONE, MCM_ACCUMULATE, "ALLOC_ACCUMULATE MEMORY_NONE SNI_NONE", false},
      {"MCM_MEM_REQ mcm_sni_none mcm_distribute", MCM_REQUIRED, MCM_NONE, MCM_DISTRIBUTE,
       "ALLOC_DISTRIBUTE MEMORY_REQUIRED SNI_NONE", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.words);
    std::string text = "# @ rset = rset_mcm_affinity\n";
    // The empty row must leave the options line out altogether, since it tests what rset alone
    // gives, not an options keyword with an empty value.
    if (*r.words) text += std::string("# @ mcm_affinity_options = ") + r.words + "\n";
    Parsed p = vd_test::parseText(dir, text + "# @ queue\n");
    ASSERT_EQ(p.error, "");
    JobStep* s = p.step(0);
    EXPECT_EQ(s->mcmOption(0), r.memory);
    EXPECT_EQ(s->mcmOption(1), r.sni);
    EXPECT_EQ(s->mcmOption(2), r.allocation);
    // The first name is wrapped in std::string so that the plus signs join strings; mcmOptionName
    // takes the group's index as well as the value, because the same value, such as none, has a
    // different name in each group.
    EXPECT_EQ(std::string(vd::mcmOptionName(2, s->mcmOption(2))) + " " + vd::mcmOptionName(0, s->mcmOption(0)) + " " +
                  vd::mcmOptionName(1, s->mcmOption(1)),
              r.shown);
    EXPECT_EQ(s->needsMemoryAffinity(), r.affinity);
  }
  // Without a resource set nothing asks for affinity and every option reads
  // "none".
  Parsed plain = vd_test::parseText(dir, "# @ queue\n");
  ASSERT_EQ(plain.error, "");
  EXPECT_FALSE(plain.step(0)->needsMemoryAffinity());
  // Compare the first row above: with the resource set the allocation defaults to accumulate,
  // without it to none.
  EXPECT_STREQ(vd::mcmOptionName(2, plain.step(0)->mcmOption(2)), "ALLOC_NONE");
}

// Some values are accepted but changed, and the parser says so in a note and not in an error. Each
// note must name the line and tell what is used instead.
TEST(JcfKeywords, ValuesTakenOtherThanWritten) {
  vd_test::TempDir dir;
  Parsed p = vd_test::parseText(dir, "# @ checkpoint = user_initiated\n# @ user_priority = 250\n# @ queue\n");
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.step(0)->stepVars().checkpoint(), CKPT_YES);
  // 250 is lowered to 100, the highest priority, while the table shows that a negative one is
  // refused outright.
  EXPECT_EQ(p.step(0)->prio(), 100);
  // The count is asserted because the next checks index into the notes, and it also shows that
  // each of the two changed values gives exactly one note, in line order.
  ASSERT_EQ(p.notes.size(), 2u);
  EXPECT_NE(p.notes[0].find("job.cmd, line 1: checkpoint = user_initiated is taken as checkpoint = yes"),
            std::string::npos);
  EXPECT_NE(p.notes[1].find("line 2: the user priority 250 is above 100; 100 is used"), std::string::npos);
  Parsed s = vd_test::parseText(dir, "# @ checkpoint = system_initiated\n# @ queue\n");
  EXPECT_EQ(s.step(0)->stepVars().checkpoint(), CKPT_INTERVAL);
  // rCxt blocks the Job Builder kept after the mode became IP.
  Parsed ip = vd_test::parseText(dir, "# @ job_type = parallel\n# @ network.MPI = css0,,IP,rcxtblocks=4\n# @ queue\n");
  ASSERT_EQ(ip.error, "");
  EXPECT_EQ(ip.adapter(0, 0)->subsystem(), AdapterReq::IP);
  // The 4 blocks are dropped to 0 and the job is still accepted, so files written with the
  // leftover setting can be submitted.
  EXPECT_EQ(ip.adapter(0, 0)->rcxtBlocks(), 0);
  ASSERT_EQ(ip.notes.size(), 1u);
  EXPECT_NE(ip.notes[0].find("line 2: rcxtblocks needs the mode US; in this network.MPI value it is ignored"),
            std::string::npos)
      << ip.notes[0];
}

// Checks the wording and line number of refusals that no single bad value in the table could show:
// unknown keywords, lines without an equals sign, keywords that do not fit the job type, and
// clashes between lines.
TEST(JcfKeywords, UnknownAndMalformedLines) {
  vd_test::TempDir dir;
  struct Row {
    const char* text;
    // Only a part of the full message, searched for anywhere in it. A file without a queue keyword
    // has no line to blame, so that row expects the file name alone.
    const char* error;
  } rows[] = {
      {"#!/bin/sh\n# @ executible = /bin/date\n# @ queue\n",
       "line 2: \"executible\" is not a job command file keyword"},
      {"# @ arch = x86\n# @ queue\n", "line 1: \"arch\" is not a job command file keyword"},
      {"# @ class long\n# @ queue\n", "line 1: the keyword class needs \"=\" and a value"},
      {"# @ queue = 2\n", "line 1: the value \"2\" of the keyword queue is not valid"},
      {"echo no keywords\n", "job.cmd: the file has no \"queue\" keyword"},
      {"# @ job_type = serial\n# @ node = 2\n# @ queue\n",
       "line 2: the keyword node cannot be used here: only a parallel step"},
      {"# @ sk_size = 2\n# @ queue\n", "line 1: the keyword sk_size cannot be used here: only a Sky Loom step"},
      {"# @ job_type = parallel\n# @ network.MPI = a\n# @ network.MPI_TOVA = b\n# @ queue\n",
       "line 3: the keyword network.MPI_TOVA"},
      {"# @ step_name = a\n# @ queue\n# @ step_name = a\n# @ queue\n",
       "line 3: the keyword step_name cannot be used here: an earlier step"},
  };
  for (const Row& r : rows) {
    Parsed p = vd_test::parseText(dir, r.text);
    // An accepted file leaves the error empty, so the search fails then too, and the output shows
    // the text next to what it gave.
    EXPECT_NE(p.error.find(r.error), std::string::npos) << r.text << " gave " << p.error;
  }
  // Not keyword lines: other comments, a what-string, an empty "# @".
  Parsed comments = vd_test::parseText(dir, "#!/bin/sh\n#@(#)job 1.2\n# @\n#  plain\n# @ queue\n");
  // The file has to be accepted although three of its lines resemble keyword lines or plain
  // comments; were one taken for a keyword, the parser would refuse it as unknown.
  EXPECT_EQ(comments.error, "");
}

}  // namespace
