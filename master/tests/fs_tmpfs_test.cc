// The file-system monitor of a running master on a real, small tmpfs that
// holds its LOG, SPOOL and EXECUTE: filling it mails, suspends (drains
// both local daemons, switches their logs off) and terminates; freeing it
// resumes, also after a reconfiguration made while suspended. The tmpfs
// is mounted in a mount namespace of the test process's own, so nothing
// outside the test sees it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "master/tests/master_cluster.h"
#include "tests/support/fixture_required.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/munge_daemon.h"

using mst_test::MasterMachine;
using mst_test::waitUntil;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A tmpfs of `size` at `at`, in a mount namespace of this process (the
// master it starts inherits it); "" or why it cannot be had.
std::string mountPrivateTmpfs(const std::string& at, const char* size) {
  if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return "mkdir " + at + ": " + strerror(errno);
  if (std::string why = vd_test::enterPrivateMountNamespace(at); !why.empty()) return why;
  std::string options = std::string("size=") + size + ",mode=0755";
  if (mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
    return "mount -t tmpfs " + at + ": " + strerror(errno);
  return "";
}

// Makes `path` hold `kib` KiB of written pages (0 removes it).
bool fill(const std::string& path, long kib) {
  unlink(path.c_str());
  if (kib == 0) return true;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(1024, 'x');
  bool ok = true;
  for (long i = 0; i < kib && ok; ++i) ok = write(fd, block.data(), block.size()) == 1024;
  close(fd);
  return ok;
}

// Each stand-in listens at its daemon's ports and answers the log
// switches as the real daemons do.
const char kSwitches[] = "rule 111 read elem,eor answer int:1\nrule 112 read elem,eor answer int:1\n";

class TmpfsMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::sharedMunge());
    m_ = std::make_unique<MasterMachine>("127.29.60.11");
    fs_ = m_->dir() + "/fs";
    VD_REQUIRE_FIXTURE(mountPrivateTmpfs(fs_, "4096k"));
    mounted_ = true;
    for (const char* d : {"log", "spool", "execute"}) mkdir((fs_ + "/" + d).c_str(), 0755);
    m_->set("LOG", fs_ + "/log");
    m_->set("SPOOL", fs_ + "/spool");
    m_->set("EXECUTE", fs_ + "/execute");
    m_->set("FS_INTERVAL", "1");
    m_->set("TIMER_SCALE", "60");  // one check a second
    m_->set("FS_NOTIFY", "3000K 3200K");
    m_->set("FS_SUSPEND", "2000K 2200K");
    m_->set("FS_TERMINATE", "500K 600K");
    m_->setScript("startd", std::string("role startd\n") + kSwitches);
    m_->setScript("schedd", std::string("role schedd\n") + kSwitches);
    // The central manager also answers the master's asking for the
    // active queue daemons, which shares its queue with the switches.
    m_->setScript("negotiator", std::string("role cm\nrule 14 answer end\n") + kSwitches);
    m_->configure();
  }
  void TearDown() override {
    if (m_) m_->stop();
    // The tmpfs, and the folder's own mount where one was made for it.
    if (mounted_)
      while (umount2(fs_.c_str(), MNT_DETACH) == 0) {
      }
    m_.reset();
  }
  // True once `daemon`'s stand-in has taken `n` requests of `code`
  // (each with `part` in its line).
  bool took(const char* daemon, int code, size_t n, const std::string& part = "") {
    return waitUntil(
        [&] {
          size_t seen = 0;
          std::string json = m_->json(daemon);
          std::string want = "\"dir\":\"in\"";
          std::string code_field = "\"code\":" + std::to_string(code) + ",";
          for (size_t at = 0; at < json.size();) {
            size_t end = json.find('\n', at);
            if (end == std::string::npos) end = json.size();
            std::string line = json.substr(at, end - at);
            if (contains(line, want) && contains(line, code_field) && contains(line, part)) ++seen;
            at = end + 1;
          }
          return seen >= n;
        },
        20000);
  }
  bool mailed(const std::string& part, size_t n = 1) {
    return waitUntil(
        [&] {
          size_t seen = 0;
          for (const std::string& mail : m_->mails()) seen += contains(mail, part) ? 1 : 0;
          return seen >= n;
        },
        20000);
  }
  bool listening() {
    return waitUntil([&] {
      for (const char* d : {"startd", "schedd", "negotiator"})
        if (!contains(m_->json(d), "\"listening\"")) return false;
      return true;
    });
  }
  std::unique_ptr<MasterMachine> m_;
  std::string fs_;
  bool mounted_ = false;
};

}  // namespace

TEST_F(TmpfsMonitorTest, FillingSuspendsAndFreeingResumesEvenAfterAReconfiguration) {
  ASSERT_EQ(m_->start().status, 0) << m_->log();
  ASSERT_TRUE(listening()) << m_->json("startd") << m_->json("schedd") << m_->json("negotiator");
  const std::string ballast = fs_ + "/execute/ballast";

  // Below the notify bound only: one mail, no order.
  ASSERT_TRUE(fill(ballast, 1400));
  EXPECT_TRUE(mailed("File System Size has fallen below the specified lower Notify threshhold of")) << m_->log();

  // Below the suspend bound: both daemons drained, every log switched off.
  ASSERT_TRUE(fill(ballast, 2600));
  EXPECT_TRUE(mailed("has fallen below the specified lower Suspend threshhold of"));
  EXPECT_TRUE(took("startd", 45, 1));
  EXPECT_TRUE(took("schedd", 45, 1));
  for (const char* d : {"startd", "schedd", "negotiator"}) EXPECT_TRUE(took(d, 111, 1, "\"value\":0")) << d;
  std::vector<std::string> mails = m_->mails();
  ASSERT_FALSE(mails.empty());
  std::string suspended = mails.back();
  EXPECT_TRUE(contains(suspended, "Vandrel logs are being stopped")) << suspended;
  EXPECT_TRUE(contains(suspended, "Schedd is being drained")) << suspended;
  EXPECT_TRUE(contains(suspended, "Startd is being drained")) << suspended;

  // A reconfiguration while suspended keeps the suspension...
  kill(m_->masterPid(), SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return contains(m_->json("startd"), "{\"hup\":1}"); }));
  // Two checks of the rebuilt monitors pass without a resume.
  EXPECT_FALSE(waitUntil([&] { return count(m_->json("startd"), "\"code\":46,") > 0; }, 2500));

  // ... and space coming back still resumes.
  ASSERT_TRUE(fill(ballast, 0));
  EXPECT_TRUE(mailed("has risen above the upper Suspend threshhold of"));
  EXPECT_TRUE(took("startd", 46, 1));
  EXPECT_TRUE(took("schedd", 46, 1));
  for (const char* d : {"startd", "schedd", "negotiator"}) EXPECT_TRUE(took(d, 111, 1, "\"value\":1")) << d;
  EXPECT_TRUE(mailed("has recovered and is now above specified upper Notify threshhold of"));
  // Once each: no second drain after the reconfiguration.
  EXPECT_EQ(count(m_->json("startd"), "\"code\":45,"), 1u);
  EXPECT_TRUE(m_->masterRunning());
}

TEST_F(TmpfsMonitorTest, TheTerminateBoundEndsTheMasterWithStatusOne) {
  mst_test::RunResult r;
  std::thread master([&] { r = m_->start({"-f"}, 90000); });
  EXPECT_TRUE(listening());
  EXPECT_TRUE(fill(fs_ + "/execute/ballast", 3700));
  master.join();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(mailed("Vandrel is being terminated because"));
  // The text is logged with the logs on, whatever the suspension did.
  EXPECT_TRUE(contains(m_->log(), "has fallen below the specified lower Terminate threshhold of")) << m_->log();
}
