// The spool's file names: formatting, and parsing exactly the forms the
// daemon writes.
#include <gtest/gtest.h>

#include "schedd/spool_names.h"

namespace {

// Six digits is a minimum width, not a limit: 42 becomes 000042, while 1234567 keeps its seven
// digits. The name of a file still being received is the final name with .tmp added.
TEST(SpoolNames, FormatsPadTheKeyToSixDigits) {
  EXPECT_STREQ(spool::executableName("/s", 42, 0).c_str(), "/s/job000042.ickpt.0");
  EXPECT_STREQ(spool::checkpointName("/s", 1234567, 3).c_str(), "/s/job1234567.ckpt.3");
  EXPECT_STREQ(spool::commandFileName("/s", 7).c_str(), "/s/job000007.jcf");
  EXPECT_STREQ(spool::receiving(spool::commandFileName("/s", 7)).c_str(), "/s/job000007.jcf.tmp");
  EXPECT_STREQ(spool::ckptFileList("/s").c_str(), "/s/ckpt_file_list");
}

TEST(SpoolNames, ParseTakesExactlyTheDaemonsForms) {
  struct Case {
    const char* name;
    bool ok;
    spool::FileKind kind;
    int key;
    int n;
    bool receiving;
  };
  // The refused names include other files that also start with "job", a missing key or number, a
  // doubled .tmp, and a key of eleven digits, which is too large for a 32-bit int.
  const Case cases[] = {
      {"job000042.ickpt.0", true, spool::kExecutable, 42, 0, false},
      {"job000042.ickpt.12.tmp", true, spool::kExecutable, 42, 12, true},
      {"job1234567.ckpt.3", true, spool::kCheckpoint, 1234567, 3, false},
      {"job000007.jcf", true, spool::kCommandFile, 7, 0, false},
      {"job000007.jcf.tmp", true, spool::kCommandFile, 7, 0, true},
      {"job_queue.dir", false, spool::kExecutable, 0, 0, false},
      {"job_queue.pag-journal", false, spool::kExecutable, 0, 0, false},
      {"job_queue.pag-wal", false, spool::kExecutable, 0, 0, false},
      {"job_queue_in.pag", false, spool::kExecutable, 0, 0, false},
      {"job000007.jcf.old", false, spool::kExecutable, 0, 0, false},
      {"job000007.ickpt.", false, spool::kExecutable, 0, 0, false},
      {"job.ickpt.1", false, spool::kExecutable, 0, 0, false},
      {"job000007.ickpt.1.tmp.tmp", false, spool::kExecutable, 0, 0, false},
      {"job99999999999.jcf", false, spool::kExecutable, 0, 0, false},
      {"jobnotes", false, spool::kExecutable, 0, 0, false},
  };
  for (const Case& c : cases) {
    // Key and number start at -1, so the 0 expected as a command file's number must have been
    // written by parse().
    spool::SpoolName got{spool::kExecutable, -1, -1, false};
    EXPECT_EQ(spool::parse(c.name, &got), c.ok) << c.name;
    // For a refused name only the result counts; the remaining columns of those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.key, c.key) << c.name;
    EXPECT_EQ(got.n, c.n) << c.name;
    EXPECT_EQ(got.receiving, c.receiving) << c.name;
  }
}

}  // namespace
