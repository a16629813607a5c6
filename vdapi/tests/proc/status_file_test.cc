// The starter's status file: framed records, restored by kind, a torn
// tail ignored, and what a killed writer saved kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"
#include "vdapi/proc/status_file.h"

namespace {

TEST(StatusFileTest, RecordsComeBackByKind) {
  vd_test::TempDir dir;
  StatusFile f(string(dir.file("node1.45.0").c_str()));
  ASSERT_EQ(f.open(), 0);
  struct stat st;
  ASSERT_EQ(stat(f.path().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: only the owner may
  // read or write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(f.save(8, 1), 0);
  EXPECT_EQ(f.save(103, string("VANDL_STEP_ID=node1.45.0")), 0);
  EXPECT_EQ(f.save(8, 0), 0);  // the last record of a flag kind wins
  EXPECT_EQ(f.save(103, string("VANDL_PROLOG_EXIT_CODE=256")), 0);
  EXPECT_EQ(f.save(104, StatusFile::_adapter_window{7, 2}), 0);
  EXPECT_EQ(f.save(106, string("rset.a")), 0);

  // Starts at a value that was never saved, so the 0 must come from the file. Kind 8 was saved as
  // 1, then as 0.
  int epilog = -1;
  EXPECT_EQ(f.restore(8, epilog), StatusFile::kRestored);
  EXPECT_EQ(epilog, 0);
  // Restoring into a vector collects every record of the kind in the order saved, where a single
  // variable gets the last one.
  SimpleVector<string> env(0, 5);
  EXPECT_EQ(f.restore(103, env), StatusFile::kRestored);
  ASSERT_EQ(env.size(), 2);
  EXPECT_STREQ(env[0].c_str(), "VANDL_STEP_ID=node1.45.0");
  EXPECT_STREQ(env[1].c_str(), "VANDL_PROLOG_EXIT_CODE=256");
  SimpleVector<StatusFile::_adapter_window> windows(0, 5);
  EXPECT_EQ(f.restore(104, windows), StatusFile::kRestored);
  ASSERT_EQ(windows.size(), 1);
  EXPECT_EQ(windows[0].window, 7);
  EXPECT_EQ(windows[0].key, 2);
  string rset;
  EXPECT_EQ(f.restore(106, rset), StatusFile::kRestored);
  EXPECT_STREQ(rset.c_str(), "rset.a");
  int none = 5;
  EXPECT_EQ(f.restore(9, none), StatusFile::kNoRecord);
  // Without a record the variable keeps its value, so a caller can set a default beforehand.
  EXPECT_EQ(none, 5);
}

TEST(StatusFileTest, ATornOrCorruptTailIsIgnored) {
  vd_test::TempDir dir;
  std::string path = dir.file("node1.45.0");
  {
    StatusFile f(string(path.c_str()));
    ASSERT_EQ(f.open(), 0);
    ASSERT_EQ(f.save(7, 1), 0);
    ASSERT_EQ(f.save(10, 1), 0);
  }
  // The sizes are given because the tails contain zero bytes, at which a plain C string would end.
  struct Case {
    const char* name;
    std::string tail;
  } const kCases[] = {
      {"a cut record", std::string("\0\0\0\x0a\0\0\0\x04\0\0", 10)},
      {"a bad checksum", std::string("\0\0\0\x0a\0\0\0\x04\0\0\0\0\0\0\0\0", 16)},
      {"an absurd length", std::string("\0\0\0\x0a\x7f\0\0\0\0\0\0\0", 12)},
  };
  // Each case starts again from these whole records, so no tail is left over for the next.
  std::string good = vd_test::TempDir::read(path);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before restore reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << good << c.tail;
    StatusFile f(string(path.c_str()));
    int v = -1;
    EXPECT_EQ(f.restore(7, v), StatusFile::kRestored);
    EXPECT_EQ(v, 1);
    v = -1;
    // Kind 10 is the last whole record, right in front of the tail, and so the likeliest to suffer
    // from it.
    EXPECT_EQ(f.restore(10, v), StatusFile::kRestored);
    EXPECT_EQ(v, 1) << "the whole record before the tail holds; the torn one is not read";
  }
}

TEST(StatusFileTest, WhatAKilledWriterSavedIsKept) {
  vd_test::TempDir dir;
  std::string path = dir.file("node1.45.0");
  pid_t child = fork();
  if (child == 0) {
    StatusFile f(string(path.c_str()));
    if (f.open() != 0 || f.save(8, 1) != 0 || f.save(102, string("FOO=bar")) != 0) _exit(1);
    // SIGKILL cannot be caught, so no destructor or flush runs. Whatever the parent finds had left
    // the process by the time save returned.
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Tells the intended kill from _exit(1), which means that opening or saving failed.
  ASSERT_TRUE(WIFSIGNALED(status));
  StatusFile f(string(path.c_str()));
  int due = 0;
  EXPECT_EQ(f.restore(8, due), StatusFile::kRestored);
  EXPECT_EQ(due, 1);
  SimpleVector<string> vars(0, 5);
  EXPECT_EQ(f.restore(102, vars), StatusFile::kRestored);
  ASSERT_EQ(vars.size(), 1);
  EXPECT_STREQ(vars[0].c_str(), "FOO=bar");
}

// With a symbolic link in place of the status file, open, save and restore all fail. Restore
// reports kOpenFailed rather than kNoRecord, so a caller can tell a refused file from a record
// never written.
TEST(StatusFileTest, NeverFollowsALink) {
  vd_test::TempDir dir;
  std::string target = dir.write("target", "");
  std::string link = dir.file("node1.45.0");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  StatusFile f(string(link.c_str()));
  EXPECT_EQ(f.open(), -1);
  EXPECT_EQ(f.save(8, 1), -1);
  int v = 0;
  EXPECT_EQ(f.restore(8, v), StatusFile::kOpenFailed);
  // Still empty: the failed save did not write through the link.
  EXPECT_EQ(vd_test::TempDir::read(target), "");
}

}  // namespace
