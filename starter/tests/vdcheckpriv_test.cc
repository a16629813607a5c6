// vdcheckpriv on its own, run as vdtest1 the way the starter runs it.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

namespace {

class VdCheckPrivTest : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    vd_test::TestUsersTest::SetUp();
    if (IsSkipped()) return;
    const vd_test::TestUser& u = vd_test::testUser(0);
    dir_ = files_.file("iwd");
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir_.c_str(), u.uid, u.gid), 0);
  }

  // Runs the check as vdtest1 with `args`; its exit code as a signed byte
  // (-99 when it did not exit), its output in *out.
  int run(const std::vector<std::string>& args, std::string* out) {
    std::string program = vd_test::copyForAnyUser(VD_TEST_BIN_DIR "/vdcheckpriv", files_.file("bin"));
    int fds[2];
    if (pipe(fds) != 0) return -99;
    pid_t pid = fork();
    if (pid == 0) {
      const vd_test::TestUser& u = vd_test::testUser(0);
      dup2(fds[1], 1);
      close(fds[0]);
      if (setgroups(0, nullptr) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(100);
      std::vector<char*> argv;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(101);
    }
    close(fds[1]);
    char buf[512];
    ssize_t n;
    out->clear();
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? static_cast<signed char>(WEXITSTATUS(status)) : -99;
  }

  vd_test::TempDir files_;
  std::string dir_;
};

TEST_F(VdCheckPrivTest, ExitsWithTheFirstFileThatCannotBeOpened) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the folder
    int code;
    const char* line;  // a piece of the output, "" for none
  } const kCases[] = {
      {"absolute names", {"/dev/null", "/dev/null", "/dev/null"}, 0, ""},
      {"relative names under the folder", {"/dev/null", "out", "err"}, 0, ""},
      {"a missing input", {"missing", "out", "err"}, -1, "/missing: No such file or directory (2)"},
      {"an output folder the user cannot write", {"/dev/null", "/proc/out", "err2"}, -2, "/proc/out: "},
      {"an error file the user cannot write", {"/dev/null", "out", "/proc/err"}, -3, "/proc/err: "},
      {"a FIFO without a writer as input", {"fifo", "out", "err"}, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {dir_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(run(args, &out), c.code) << out;
    if (*c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
      // One line: ENOENT and EACCES are not tried again.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, "");
    }
  }
  // Made files are the user's, 0600 before the umask; the standard error
  // file of a failed output check is never made.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, vd_test::testUser(0).uid);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_NE(access((dir_ + "/err2").c_str(), F_OK), 0);
}

TEST_F(VdCheckPrivTest, AVersionWordAnywherePrintsTheVersionAndOpensNothing) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-v"}, std::vector<std::string>{dir_, "missing", "-version", "err"}}) {
    std::string out;
    EXPECT_EQ(run(args, &out), 0) << out;
    EXPECT_EQ(out.rfind("vdcheckpriv", 0), 0u) << out;
  }
  EXPECT_NE(access((dir_ + "/err").c_str(), F_OK), 0);
}

}  // namespace
