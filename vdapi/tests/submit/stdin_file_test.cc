// write_stdin copies standard input into a private temporary file, and no
// path, failed or not, leaves a file that nobody removes.
#include "vdapi/submit/stdin_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

namespace {

using vd_test::TempDir;

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  }
  closedir(d);
  return n;
}

// Standard input and TMPDIR for one test, put back at the end.
class StdinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_stdin_ = dup(STDIN_FILENO);
    const char* t = getenv("TMPDIR");
    had_tmpdir_ = t != nullptr;
    if (t) saved_tmpdir_ = t;
    setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
    if (had_tmpdir_) setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else unsetenv("TMPDIR");
  }
  void stdinFrom(int fd) {
    ASSERT_EQ(dup2(fd, STDIN_FILENO), STDIN_FILENO);
    close(fd);
  }
  // Standard input reads `text` from a pipe fed by a thread.
  std::thread stdinText(const std::string& text) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    stdinFrom(p[0]);
    return std::thread([fd = p[1], text] {
      size_t at = 0;
      while (at < text.size()) {
        ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });
  }

  TempDir tmp_;
  int saved_stdin_ = -1;
  bool had_tmpdir_ = false;
  std::string saved_tmpdir_;
};

TEST_F(StdinFileTest, CopiesStandardInputIntoAPrivateFile) {
  std::string text = "# @ executable = /bin/true\n# @ queue\n";
  text += std::string(200000, '#');  // more than one read
  std::thread feeder = stdinText(text);
  char* name = write_stdin();
  feeder.join();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name).rfind(tmp_.path() + "/", 0), 0u) << name;
  struct stat st;
  ASSERT_EQ(stat(name, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(TempDir::read(name), text);
  EXPECT_EQ(rm_temp_file(name), 0);
  EXPECT_EQ(entries(tmp_.path()), 0);
  free(name);
}

TEST_F(StdinFileTest, EmptyInputGivesAnEmptyFile) {
  std::thread feeder = stdinText("");
  char* name = write_stdin();
  feeder.join();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(TempDir::read(name), "");
  EXPECT_EQ(rm_temp_file(name), 0);
  free(name);
  EXPECT_EQ(entries(tmp_.path()), 0);
}

TEST_F(StdinFileTest, UnreadableInputLeavesNoFile) {
  stdinFrom(open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY));  // read fails with EISDIR
  EXPECT_EQ(write_stdin(), nullptr);
  EXPECT_EQ(entries(tmp_.path()), 0);
}

TEST_F(StdinFileTest, MissingTemporaryDirectoryFails) {
  setenv("TMPDIR", tmp_.file("gone").c_str(), 1);
  std::thread feeder = stdinText("x\n");
  EXPECT_EQ(write_stdin(), nullptr);
  feeder.join();
  EXPECT_EQ(entries(tmp_.path()), 0);
}

TEST_F(StdinFileTest, WriteFailureLeavesNoFile) {
  // A file size limit makes the copy fail half-way (EFBIG), in a child so
  // that the limit stays there.
  // Less than a pipe holds, so the feeder never waits for a reader.
  signal(SIGPIPE, SIG_IGN);
  std::thread feeder = stdinText(std::string(50000, 'y'));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit small{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
    _exit(write_stdin() == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child held the pipe's read end too: end the feeder by closing ours.
  close(STDIN_FILENO);
  feeder.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(entries(tmp_.path()), 0);
}

TEST_F(StdinFileTest, RemovingIsSafeForNothingAndForAFileAlreadyGone) {
  EXPECT_EQ(rm_temp_file(nullptr), 0);
  EXPECT_EQ(rm_temp_file(tmp_.file("vdsubmit.never").c_str()), 0);
}

}  // namespace
