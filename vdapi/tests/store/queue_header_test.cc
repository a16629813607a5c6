// The queue header's temporary file is made anew: a link or a file left at
// its name is never written through.
#include "vdapi/store/queue_header.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Each case plants something at the temporary name, writes the header, then checks three places:
// the victim's text, the finished header and the temporary name.
TEST(QueueHeader, TemporaryNameIsNeverWrittenThrough) {
  vd_test::TempDir dir;
  std::string victim = dir.write("victim", "precious\n", 0644);
  struct Case {
    const char* what;
    bool link;
  };
  const Case kCases[] = {{"a link to another file", true}, {"a file left by a crash", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string header = dir.file(c.link ? "job_queue.dir" : "reservation_queue.dir");
    std::string tmp = header + ".tmp";
    if (c.link) {
      ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    } else {
      // Opening an existing file leaves its mode as it was, so reusing this one would show up in
      // the 0600 check below.
      dir.write("reservation_queue.dir.tmp", "stale", 0666);
    }
    ASSERT_EQ(vd::writeQueueHeader(string(header.c_str()), "jobs", 0600), 0);
    EXPECT_EQ(vd_test::TempDir::read(victim), "precious\n");
    EXPECT_EQ(vd_test::TempDir::read(header), "VANDL-QUEUE 1\nkind jobs\n");
    struct stat st{};
    // lstat looks at the name itself; stat would follow a link moved into place and report the
    // victim as a regular file.
    ASSERT_EQ(lstat(header.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(access(tmp.c_str(), F_OK), 0);
  }
}

}  // namespace
