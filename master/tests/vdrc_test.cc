// The administrative user's .vdrc, which the master runs at each start and
// reconfiguration: only a regular file owned by root (or that user) and
// writable by nobody else runs, with standard input /dev/null, and one
// that does not end is killed after its (scaled) minute. The test gives
// root a home of its own by a copy of the password file mounted over the
// real one in a private mount namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "master/tests/master_cluster.h"
#include "tests/support/fixture_required.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"

using mst_test::MasterMachine;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Root's home becomes `home` for this process and its children.
std::string giveRootAHome(const vd_test::TempDir& files, const std::string& home) {
  if (std::string why = vd_test::enterPrivateMountNamespace("/etc"); !why.empty()) return why;
  std::ifstream in("/etc/passwd");
  std::ostringstream out;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("root:", 0) == 0) {
      // name:password:uid:gid:gecos:home:shell
      size_t at = 0;
      for (int i = 0; i < 5 && at != std::string::npos; ++i) at = line.find(':', at + 1);
      size_t end = at == std::string::npos ? at : line.find(':', at + 1);
      if (end == std::string::npos) return "root's line in /etc/passwd has no home field";
      line = line.substr(0, at + 1) + home + line.substr(end);
      found = true;
    }
    out << line << "\n";
  }
  if (!found) return "/etc/passwd has no root line";
  std::string copy = files.file("passwd");
  std::ofstream(copy) << out.str();
  if (mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind-mounting a password file: ") + strerror(errno);
  return "";
}

class VdrcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    home_ = files_.file("home");
    mkdir(home_.c_str(), 0755);
    VD_REQUIRE_FIXTURE(giveRootAHome(files_, home_));
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) umount2("/etc/passwd", MNT_DETACH);
  }
  // Starts a master whose administrative user is root and stops it again;
  // what it wrote (the .vdrc runs before its log is open, so its lines go
  // to standard error) and its log.
  std::string runMaster(const std::string& address) {
    MasterMachine m(address);
    m.set("VANDL_USERID", "root");
    m.set("TIMER_SCALE", "60");  // the minute a .vdrc may take: one second
    m.configure();
    mst_test::RunResult r = m.start();
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = r.out + r.err + m.log();
    m.stop();
    return text;
  }
  std::string vdrc() const { return home_ + "/.vdrc"; }
  vd_test::TempDir files_;
  std::string home_;
  bool mounted_ = false;
};

}  // namespace

TEST_F(VdrcTest, OnlyATrustedRegularFileRunsAndWithNothingOnItsInput) {
  const std::string marker = files_.file("ran");
  const std::string script = "cat > " + marker + "\necho ran >> " + marker + "\n";
  struct Case {
    const char* what;
    int mode;
    bool ownedByTestUser;
    bool link;
    bool runs;
  };
  const Case kCases[] = {
      {"root's own file", 0644, false, false, true},
      {"writable by its group", 0664, false, false, false},
      {"writable by everyone", 0646, false, false, false},
      {"owned by an ordinary user", 0644, true, false, false},
      {"a symbolic link to root's file", 0644, false, true, false},
  };
  int block = 70;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(vdrc().c_str());
    unlink(marker.c_str());
    const std::string target = c.link ? files_.file("real.vdrc") : vdrc();
    files_.write(c.link ? "real.vdrc" : "home/.vdrc", script, 0600);
    ASSERT_EQ(chmod(target.c_str(), static_cast<mode_t>(c.mode)), 0);
    if (c.ownedByTestUser) {
      const vd_test::TestUser& u = vd_test::testUser(0);
      ASSERT_EQ(chown(target.c_str(), u.uid, u.gid), 0);
    }
    if (c.link) {
      ASSERT_EQ(symlink(target.c_str(), vdrc().c_str()), 0);
    }
    std::string log = runMaster("127.29." + std::to_string(block++) + ".11");
    if (c.runs) {
      EXPECT_EQ(vd_test::TempDir::read(marker), "ran\n") << log;
      struct stat st{};
      ASSERT_EQ(stat(marker.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
    } else {
      EXPECT_NE(access(marker.c_str(), F_OK), 0) << "it ran";
      EXPECT_TRUE(contains(log, vdrc() + " is not a regular file owned by root")) << log;
    }
  }
}

TEST_F(VdrcTest, OneThatDoesNotEndIsKilledAfterItsMinute) {
  files_.write("home/.vdrc", "exec sleep 600\n", 0644);
  std::string log = runMaster("127.29.76.11");
  EXPECT_TRUE(contains(log, vdrc() + " did not finish within 60 seconds; killed.")) << log;
}
