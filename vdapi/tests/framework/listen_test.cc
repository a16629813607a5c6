// Unix sockets of the daemons: mode and owner as asked, a stale socket
// replaced, anything else at the path moved aside by root and refused by
// anyone else.
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/fixture_required.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/framework/shared_folder_entries.h"
#include "vdapi/net/file_desc.h"

namespace {

// Opens Unix sockets through vd::openUnixSocket in a temporary folder and checks what is then on
// disk: file type, permission bits and owner. The first test runs its cases in order on one
// folder, so a later case meets what an earlier one left there. The second gives up root in a
// forked child, because the refusal it expects depends on the caller's identity. The last one
// opens no socket and only asks the listen info objects what they report.
TEST(UnixSocket, ModesStaleSocketsAndForeignFiles) {
  vd_test::TempDir dir;
  struct Case {
    const char* what;
    const char* name;
    unsigned int mode;
    int type;
    bool ok;
    int error;
  };
  dir.write("plain", "not a socket");
  // The order counts: the second and third cases share a name, so the third finds a socket already
  // at its path.
  const Case kCases[] = {
      {"a command socket open to all", ".vandl_schedd_sun", 0666, SOCK_STREAM, true, 0},
      {"the machine daemon's private socket", ".vandl_startd_sun", 0600, SOCK_STREAM, true, 0},
      {"a stale socket is replaced", ".vandl_startd_sun", 0600, SOCK_STREAM, true, 0},
      {"a datagram socket", ".vandl_startd_dgram", 0600, SOCK_DGRAM, true, 0},
      {"a plain file is somebody else's: moved aside", "plain", 0600, SOCK_STREAM, true, 0},
      {"an empty path", "", 0600, SOCK_STREAM, false, ENAMETOOLONG},
  };
  // Keeps every opened descriptor until the test ends. The index moves on only after a success, so
  // five of the six slots are filled.
  std::unique_ptr<FileDesc> keep[6];
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string path = c.name[0] ? dir.file(c.name) : std::string();
    errno = 0;
    FileDesc* fd = vd::openUnixSocket(path.c_str(), c.mode, getuid(), getgid(), c.type);
    EXPECT_EQ(fd != nullptr, c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, c.error);
      continue;
    }
    keep[i++].reset(fd);
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_uid, getuid());
  }
  // The plain file is kept, root's alone, in the folder's aside folder.
  std::string aside = dir.file(vd::kAsideFolder);
  std::string moved;
  if (DIR* d = opendir(aside.c_str())) {
    while (dirent* e = readdir(d)) {
      // Searching backwards from position 0 can match only there, which makes this a prefix test.
      if (std::string(e->d_name).rfind("plain.", 0) == 0) moved = aside + "/" + e->d_name;
    }
    closedir(d);
  }
  EXPECT_EQ(vd_test::TempDir::read(moved), "not a socket") << moved;
}

// A process that is not root cannot move another's file: it refuses.
TEST(UnixSocket, ANonRootProcessRefusesAFileAtItsPath) {
  VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
  vd_test::TempDir dir;
  const vd_test::TestUser& u = vd_test::testUser(0);
  std::string folder = dir.file("mine");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(chown(folder.c_str(), u.uid, u.gid), 0);
  std::string path = folder + "/plain";
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once setuid has given up root, setgid to another group would be
    // refused.
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(10);
    if (close(creat(path.c_str(), 0600)) != 0) _exit(11);
    errno = 0;
    FileDesc* fd = vd::openUnixSocket(path.c_str(), 0600, static_cast<uid_t>(-1), static_cast<gid_t>(-1), SOCK_STREAM);
    _exit(fd == nullptr && errno == EEXIST ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // On failure the raw wait status is printed, so exit code 12 shows as 3072 (12 * 256).
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(UnixSocket, IdentityIsThePath) {
  UnixListenInfo u("/tmp/x/.vandl_master_sun");
  EXPECT_STREQ(u.identity().c_str(), "path /tmp/x/.vandl_master_sun");
  InetListenInfo any;
  EXPECT_EQ(any.port(), -1);
}

}  // namespace
