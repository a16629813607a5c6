// Unix sockets of the daemons: mode and owner as asked, a stale socket
// replaced, anything else at the path refused.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"
#include "vdapi/framework/listen_info.h"
#include "vdapi/net/file_desc.h"

namespace {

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
  const Case kCases[] = {
      {"a command socket open to all", ".vandl_schedd_sun", 0666, SOCK_STREAM, true, 0},
      {"the machine daemon's private socket", ".vandl_startd_sun", 0600, SOCK_STREAM, true, 0},
      {"a stale socket is replaced", ".vandl_startd_sun", 0600, SOCK_STREAM, true, 0},
      {"a datagram socket", ".vandl_startd_dgram", 0600, SOCK_DGRAM, true, 0},
      {"a plain file is somebody else's", "plain", 0600, SOCK_STREAM, false, EEXIST},
      {"an empty path", "", 0600, SOCK_STREAM, false, ENAMETOOLONG},
  };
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
}

TEST(UnixSocket, IdentityIsThePath) {
  UnixListenInfo u("/tmp/x/.vandl_master_sun");
  EXPECT_STREQ(u.identity().c_str(), "path /tmp/x/.vandl_master_sun");
  InetListenInfo any;
  EXPECT_EQ(any.port(), -1);
}

}  // namespace
