// The descriptor socket: who may pass a descriptor, the check data, the
// command word, and that the socket keeps serving.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "starter/descriptor_socket.h"
#include "starter/tests/pass_descriptor.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/printer.h"
#include "vdapi/log/printer_obj.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/tests/log/log_test_support.h"

namespace vd_test {
namespace {

// Writes `word`, then `data` with `passed` as the one descriptor (none
// for -1).
void sendPass(int conn, int word, const std::string& data, int passed) {
  ASSERT_EQ(::write(conn, &word, 4), 4);
  ASSERT_TRUE(sendWithDescriptor(conn, data, passed));
}

// Counts the names in /proc/self/fd that do not start with a dot. With 0, 1 and 2 open, opendir
// adds a fourth entry, and the result is 4 - 1 = 3.
int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory's own
}

class DescriptorSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    printer_ = new Printer(new PrinterToFile(log_.fp(), "capture", 1), D_ALWAYS | D_STARTER);
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
    path_ = dir_.file(".4242_pos_sun");
    string error;
    ASSERT_EQ(socket_.enable(path_, 0, 0, error), 0) << error.c_str();
  }
  void TearDown() override {
    // The default printer is cleared before the fixture gives up its reference, so no later log
    // call can reach a released printer.
    Printer::setDefPrinter(nullptr);
    printer_->rel_ref();
  }
  // Serves until `pred` holds or 10 s passed.
  bool serveUntil(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      FileDesc::dispatchReady(10);
    }
    return true;
  }
  bool logged(const std::string& text) {
    return serveUntil([&] { return log_.text().find(text) != std::string::npos; });
  }
  TempDir dir_;
  CaptureFile log_;
  Printer* printer_ = nullptr;
  std::string path_;
  std::vector<std::pair<int, int>> handed_;
  uid_t owner_ = 5001;
  // Declared last so that it is destroyed first, while handed_ and owner_, which its callbacks
  // use, still exist. The owner is read at each call, so a test can change owner_ after enable.
  DescriptorSocket socket_{[this](int fd, int cmd) { handed_.push_back({fd, cmd}); }, [this] { return owner_; }};
};

TEST_F(DescriptorSocketTest, AGoodPassIsHandedOn) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  int conn = connectTo(path_);
  ASSERT_GE(conn, 0);
  // The length is given because a plain literal would end at its first zero byte and make an empty
  // string. Two zero bytes are the check data that gets accepted.
  sendPass(conn, DescriptorSocket::kSpawnParallelTaskManager, std::string("\0\0", 2), pipefd[1]);
  ASSERT_TRUE(serveUntil([&] { return !handed_.empty(); })) << log_.text();
  EXPECT_EQ(handed_[0].second, DescriptorSocket::kSpawnParallelTaskManager);
  // The descriptor is the pipe's write end.
  ASSERT_EQ(::write(handed_[0].first, "z", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  EXPECT_EQ(c, 'z');
  ::close(handed_[0].first);
  ::close(conn);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST_F(DescriptorSocketTest, BadCheckDataIsNotHandedOnAndClosed) {
  struct Case {
    // One case has the right value but is a byte short; the other has the right length but wrong
    // values.
    std::string data;
  } const kCases[] = {{std::string("\0", 1)}, {"aa"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.data.size());
    // Taken before passed and conn are opened. Both are closed again below, so a higher count
    // afterwards means that the serving side kept a descriptor.
    int before = openDescriptors();
    int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int conn = connectTo(path_);
    ASSERT_GE(conn, 0);
    sendPass(conn, DescriptorSocket::kPassOpenSocket, k.data, passed);
    ::close(passed);
    ::close(conn);
    EXPECT_TRUE(logged("Check data is invalid.")) << log_.text();
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(openDescriptors(), before) << "the received descriptor is closed";
  }
}

TEST_F(DescriptorSocketTest, WordsOtherThanTheTwoCommandsAndEmptyConnections) {
  int conn = connectTo(path_);
  int word = 75;
  ASSERT_EQ(::write(conn, &word, 4), 4);
  EXPECT_TRUE(logged("Invalid command (75) read from unix domain socket for path, " + path_)) << log_.text();
  ::close(conn);
  // Closing without writing gives the server an end of file where it expects the command word.
  conn = connectTo(path_);
  ::close(conn);
  EXPECT_TRUE(logged("Unable to read command from unix domain socket for path, " + path_)) << log_.text();
  // Re-armed: the next pass is served.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  conn = connectTo(path_);
  sendPass(conn, DescriptorSocket::kPassOpenSocket, std::string("\0\0", 2), pipefd[0]);
  EXPECT_TRUE(serveUntil([&] { return !handed_.empty(); })) << log_.text();
  for (auto& h : handed_) ::close(h.first);
  ::close(conn);
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST_F(DescriptorSocketTest, ADescriptorFromAnotherUserIsRefused) {
  VD_REQUIRE_FIXTURE(ensureTestUsers());
  owner_ = testUser(0).uid;
  const TestUser& other = testUser(1);
  // The change of user happens in a child because it cannot be undone, and the parent still has to
  // serve the socket.
  pid_t child = fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, setgid would be refused. Exit
    // codes 3 and 4 tell a failed set-up from a refused pass.
    if (setgid(other.gid) != 0 || setuid(other.uid) != 0) _exit(3);
    // The starter may refuse and close before the word is written.
    signal(SIGPIPE, SIG_IGN);
    int conn = connectTo(path_);
    if (conn < 0) _exit(4);
    passDescriptor(conn, DescriptorSocket::kPassOpenSocket, 0);
    char b;
    // Keeps the connection open until the server has dealt with it; end of file and an error both
    // end the wait.
    ssize_t r = ::read(conn, &b, 1);  // until the starter closes
    (void)r;
    _exit(0);
  }
  // Serving has to come before waitpid. The child blocks until this process closes the connection,
  // so waiting for it first would hang both.
  EXPECT_TRUE(logged("Filter prevented transaction from executing.")) << log_.text();
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(handed_.empty());
}

}  // namespace
}  // namespace vd_test
