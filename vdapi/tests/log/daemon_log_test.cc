/*
 * Drives the daemon log through real files: messages go in by dprintfx, pass the default printer
 * and its output object, and are read back from disk. The first tests build a DaemonLogPrinter by
 * hand and cover concurrent writers, large messages, file mode and rotation. The later ones let
 * dprintf_config or dprintf_init choose the output, with a map standing in for the configuration.
 * The default printer, the lookup function and the rotation hook are process-wide, so a test has
 * to put them back before what they point to goes away.
 */
#include "vdapi/log/daemon_log_printer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vdapi/log/dprintf.h"
#include "vdapi/log/log_config.h"
#include "vdapi/log/vd_error.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a literal, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vd-log-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/Log";
  }
  // The default is cleared before the reference is dropped, since that drop can delete the
  // printer. Tests with a printer on the stack leave printer_ null and clear the default
  // themselves.
  void TearDown() override {
    Printer::setDefPrinter(nullptr);
    if (printer_) printer_->rel_ref();
    vd::logParamLookup = nullptr;
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // A default printer with D_ALWAYS on `out`.
  void install(PrinterObj* out) {
    printer_ = new Printer(out, D_ALWAYS);
    // A new printer starts at a count of 0; this reference is the one TearDown gives back.
    printer_->get_ref();
    Printer::setDefPrinter(printer_);
  }

  std::string dir_, log_;
  Printer* printer_ = nullptr;
};

// A limit of 0 keeps rotation off, so all lines stay in one file although it grows past 16 million
// bytes: 29 of each thread's 200 lines carry 70000 characters. Each line names its thread and
// index, from which the reader rebuilds the exact text expected. A torn, lost or reordered line
// therefore fails one of the checks.
TEST_F(DaemonLogTest, EightThreadsNeverInterleaveLines) {
  auto* log = new vd::DaemonLogPrinter(log_.c_str(), 0, -1);
  ASSERT_EQ(log->open(nullptr), 0);
  install(log);
  const int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Some lines are far longer than a pipe buffer.
      for (int i = 0; i < kLines; ++i) {
        std::string body(static_cast<size_t>(i % 7 == 0 ? 70000 : 10 + i), static_cast<char>('a' + t));
        dprintfx(D_ALWAYS | D_NOHEADER, "%d %d %s\n", t, i, body.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(readAll(log_));
  std::string line;
  int count = 0;
  std::map<int, int> next;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    // Room for the 15 characters that %15s takes and the terminator; the full body is compared
    // separately.
    char body[16] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%d %d %15s", &t, &i, body), 3) << line.substr(0, 60);
    std::string expect(static_cast<size_t>(i % 7 == 0 ? 70000 : 10 + i), static_cast<char>('a' + t));
    ASSERT_EQ(line, std::to_string(t) + " " + std::to_string(i) + " " + expect);
    EXPECT_EQ(next[t]++, i);  // each thread's lines in its own order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(DaemonLogTest, OneMegabyteMessageIsWrittenWhole) {
  auto* log = new vd::DaemonLogPrinter(log_.c_str(), 0, -1);
  ASSERT_EQ(log->open(nullptr), 0);
  install(log);
  std::string big(1 << 20, 'm');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", big.c_str());
  EXPECT_EQ(readAll(log_), big + "\n");
}

TEST_F(DaemonLogTest, NewLogIsReadableByOwnerAndGroupOnly) {
  // With no umask bits the mode seen is the one the log asks for. The old mask returns before the
  // first ASSERT, which could leave the test early.
  mode_t old = umask(0);
  auto* log = new vd::DaemonLogPrinter(log_.c_str(), 0, -1);
  int rc = log->open(nullptr);
  umask(old);
  ASSERT_EQ(rc, 0);
  install(log);
  struct stat st{};
  ASSERT_EQ(stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each line is 61 bytes with its newline. After the first the file is under the limit of 100; the
// second brings it to 122 and is still written to the old file, which also gets the closing
// notice. Only the next message starts the new log.
TEST_F(DaemonLogTest, RotatesAtItsLimit) {
  auto* log = new vd::DaemonLogPrinter(log_.c_str(), 100, -1);
  ASSERT_EQ(log->open(nullptr), 0);
  install(log);
  std::string line(60, 'r');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());
  EXPECT_EQ(access((log_ + ".old").c_str(), F_OK), -1);
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());  // 122 bytes: over the limit
  dprintfx(D_ALWAYS | D_NOHEADER, "after\n");
  EXPECT_EQ(readAll(log_ + ".old"),
            line + "\n" + line + "\n" + "Saving log file to \"" + log_ + ".old\"\n");
  EXPECT_EQ(readAll(log_), "after\n");
}

// Global because the hook is a plain function pointer and can carry no state of its own.
std::vector<std::string> g_rotated;
void noteRotation(const char* path) { g_rotated.push_back(path); }

TEST_F(DaemonLogTest, EachRotationIsHandedToTheHook) {
  g_rotated.clear();
  vd::DaemonLogPrinter::setRotationHook(&noteRotation);
  auto* log = new vd::DaemonLogPrinter(log_.c_str(), 100, -1);
  ASSERT_EQ(log->open(nullptr), 0);
  install(log);
  std::string line(60, 'h');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());
  EXPECT_TRUE(g_rotated.empty());
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", line.c_str());
  ASSERT_EQ(g_rotated.size(), 1u);
  EXPECT_EQ(g_rotated[0], log_ + ".old");
  // The rotated file is whole when the hook runs.
  EXPECT_NE(readAll(g_rotated[0]).find("Saving log file to"), std::string::npos);
  // The hook belongs to the class, not to one log, so it would stay in force for later tests. The
  // message after this is 122 bytes and passes the limit alone, yet nothing more is recorded.
  vd::DaemonLogPrinter::setRotationHook(nullptr);
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n%s\n", line.c_str(), line.c_str());
  EXPECT_EQ(g_rotated.size(), 1u);
}

std::map<std::string, std::string> g_params;
// Tells a missing key (false, value untouched) from one set to an empty text (true).
bool mapLookup(const char* key, string* value) {
  auto found = g_params.find(key);
  if (found == g_params.end()) return false;
  *value = found->second.c_str();
  return true;
}

// The DEBUG list names neither D_ALWAYS nor upper-case D_MUSTER, yet both end up in the mask. Of
// the truncation values, "true" and "T" empty the file on open; "yes" counts as not set. STARTER
// logs to the configured path with a dot and the process id added, so the old content is put
// there.
TEST_F(DaemonLogTest, ConfigReadsTheLogKeys) {
  struct Case {
    const char* name;
    const char* trunc;     // TRUNC_N_LOG_ON_OPEN, null: not set
    bool emptied;
    const char* file_suffix;
  };
  const Case kCases[] = {
      {"SCHEDD", nullptr, false, ""},
      {"SCHEDD", "true", true, ""},
      {"SCHEDD", "T", true, ""},
      {"SCHEDD", "false", false, ""},
      {"SCHEDD", "yes", false, ""},
      {"STARTER", nullptr, false, "pid"},
  };
  vd::logParamLookup = mapLookup;
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.trunc ? c.trunc : "-"));
    std::string name = c.name;
    std::string path = log_ + (std::string(c.file_suffix) == "pid" ? "." + std::to_string(getpid()) : "");
    { std::ofstream(path) << "before\n"; }
    g_params = {{name + "_LOG", log_}, {name + "_DEBUG", "D_FULLDEBUG d_muster"}, {name + "_LOCK", "/tmp/l"}};
    if (c.trunc) g_params["TRUNC_" + name + "_LOG_ON_OPEN"] = c.trunc;
    Printer p(nullptr, 0);
    Printer::setDefPrinter(&p);
    dprintf_config(c.name, -1);
    EXPECT_EQ(p.mask(), D_ALWAYS | D_FULLDEBUG | D_MUSTER);
    auto* log = dynamic_cast<vd::DaemonLogPrinter*>(p.output());
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->maxLog(), vd::kDefaultMaxLog);
    EXPECT_STREQ(log->lockSetting(), "/tmp/l");
    dprintfx(D_MUSTER | D_NOHEADER, "logged\n");
    EXPECT_EQ(readAll(path), std::string(c.emptied ? "" : "before\n") + "logged\n");
    // The printer lives on the stack of this pass, so the default must let go of it before the
    // pass ends.
    Printer::setDefPrinter(nullptr);
    unlink(path.c_str());
  }
}

// The descriptor starts out read-only on /dev/null, so text can reach the log only if the log was
// really placed on that number. The second configuration replaces an output that already uses the
// same number. If retiring the old one closed it after the new one moved in, "second" would be
// lost.
TEST_F(DaemonLogTest, ConfiguredAgainOntoTheSameDescriptorKeepsLogging) {
  vd::logParamLookup = mapLookup;
  g_params = {{"SCHEDD_LOG", log_}};
  int target = open("/dev/null", O_RDONLY);
  Printer p(nullptr, 0);
  Printer::setDefPrinter(&p);
  dprintf_config("SCHEDD", target);
  dprintfx(D_ALWAYS | D_NOHEADER, "first\n");
  dprintf_config("SCHEDD", target);  // a reconfiguration
  dprintfx(D_ALWAYS | D_NOHEADER, "second\n");
  EXPECT_EQ(readAll(log_), "first\nsecond\n");
  auto* log = dynamic_cast<vd::DaemonLogPrinter*>(p.output());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->fd(), target);
  Printer::setDefPrinter(nullptr);
  close(target);
}

// A missing key and an empty value give the same message. The error is thrown as a pointer, which
// the catcher deletes. After a failure the printer must still hold the output it had, so that the
// daemon can go on logging.
TEST_F(DaemonLogTest, ConfigFailuresAreClearAndLeaveThePrinter) {
  vd::logParamLookup = mapLookup;
  struct Case {
    std::map<std::string, std::string> params;
    const char* error;
  };
  const Case kCases[] = {
      {{}, "No 'SCHEDD_LOG' parameter specified."},
      {{{"SCHEDD_LOG", ""}}, "No 'SCHEDD_LOG' parameter specified."},
      {{{"SCHEDD_LOG", "/nonexistent-dir/Log"}}, "Cannot open log file '/nonexistent-dir/Log'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    g_params = c.params;
    PrinterToFile* keep = new PrinterToFile(stderr, "keep", 0);
    Printer p(keep, D_ALWAYS);
    Printer::setDefPrinter(&p);
    try {
      dprintf_config("SCHEDD", -1);
      ADD_FAILURE() << "no error thrown";
    } catch (VdError* e) {
      EXPECT_STREQ(e->text(), c.error);
      delete e;
    }
    EXPECT_EQ(p.output(), keep);
    Printer::setDefPrinter(nullptr);
  }
}

// The limit is also tested on open: 300 bytes against 200 moves the file aside before any message.
// The old content has no final newline, so the report follows it on the same line.
TEST_F(DaemonLogTest, OpenOverTheLimitReportsAndRotates) {
  vd::logParamLookup = mapLookup;
  { std::ofstream(log_) << std::string(300, 'o'); }
  g_params = {{"MASTER_LOG", log_}, {"MAX_MASTER_LOG", "200"}};
  Printer p(nullptr, 0);
  Printer::setDefPrinter(&p);
  dprintf_config("MASTER", -1);
  EXPECT_EQ(readAll(log_ + ".old"), std::string(300, 'o') + "MaxLog = 200, length = 300\n" +
                                        "Saving log file to \"" + log_ + ".old\"\n");
  dprintfx(D_ALWAYS | D_NOHEADER, "fresh\n");
  EXPECT_EQ(readAll(log_), "fresh\n");
  Printer::setDefPrinter(nullptr);
}

TEST_F(DaemonLogTest, TermlogPutsTheLogOnACopyOfStandardError) {
  vd::logParamLookup = mapLookup;
  g_params = {{"KBDD_DEBUG", "D_TERMLOG"}};  // no KBDD_LOG needed then
  std::string err_path = dir_ + "/stderr";
  int err_file = open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  int saved = dup(STDERR_FILENO);
  // Standard error becomes the file for a while. The log is expected on `target`, a separate
  // descriptor, so restoring standard error afterwards does not disturb it.
  dup2(err_file, STDERR_FILENO);
  int target = dup(err_file);  // a descriptor number for the log
  Printer p(nullptr, 0);
  Printer::setDefPrinter(&p);
  dprintf_config("KBDD", target);
  dprintfx(D_ALWAYS | D_NOHEADER, "to the terminal\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(err_file);
  Printer::setDefPrinter(nullptr);
  EXPECT_EQ(readAll(err_path), "to the terminal\n");
  close(target);
}

// The printer starts without an output; dprintf_init supplies one for a valid descriptor and
// answers -1 for a negative one.
TEST_F(DaemonLogTest, InitTakesAnOpenDescriptorOnly) {
  install(nullptr);
  int fd = open((log_).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  EXPECT_EQ(dprintf_init(fd), 0);
  dprintfx(D_ALWAYS | D_NOHEADER, "via init\n");
  EXPECT_EQ(readAll(log_), "via init\n");
  EXPECT_EQ(dprintf_init(-1), -1);
  // Drops the output while its descriptor is still open, before the number can be reused.
  printer_->setOutput(nullptr);
  close(fd);
}

}  // namespace
