// The daemon's history settings and files in-process: a file that cannot
// be written turns job accounting off and mails the administrators once;
// a new configuration reading writes again; the objects are replaced while
// other threads append.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "schedd/tests/schedd_test_support.h"
#include "vdapi/history/history_file.h"
#include "vdapi/history/history_reader.h"
#include "vdapi/log/printer.h"
#include "vdapi/model/element.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

using schedd_test::DaemonTest;

// Names that begin with a dot are skipped, which also drops "." and "..". A directory that cannot
// be opened counts as 0.
int countFiles(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Reading stops as soon as next() returns anything but 1, so a record that fails to parse ends the
// list just as the end of the file does. A file that cannot be opened gives an empty list.
std::vector<std::string> historyIds(const std::string& path) {
  std::vector<std::string> ids;
  HistoryReader r;
  if (r.open(path.c_str()) != 0) return ids;
  Job* j = nullptr;
  while (r.next(j) == 1) {
    // The id is copied into a std::string because the job is freed before the next record is read.
    ids.push_back(j->id().c_str());
    vd::freeElement(j);
  }
  return ids;
}

class HistoryTest : public DaemonTest {
 protected:
  void SetUp() override {
    mail_ = std::string("/tmp/vdhistmail.") + std::to_string(getpid());
    // The directory has to exist before extraConfig() writes the mail script into it. The umask
    // cuts the mode given to mkdir (0777 becomes 0755 under 022), so chmod sets it again.
    mkdir(mail_.c_str(), 0777);
    chmod(mail_.c_str(), 0777);
    DaemonTest::SetUp();
    chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    std::string cmd = "rm -rf " + mail_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  std::string extraConfig() override {
    std::string script = mail_ + "/mail.sh";
    FILE* f = fopen(script.c_str(), "w");
    if (f) {
      // The shell replaces $$ by its process id, so each run of the script writes a file of its
      // own and mails() can count files.
      fprintf(f, "#!/bin/sh\ncat > %s/mail.$$\n", mail_.c_str());
      fclose(f);
    }
    chmod(script.c_str(), 0755);
    return "ACCT = A_ON\nHISTORY = " + history() + "\nVANDL_ADMIN = root\nMAIL = " + script + "\n" + permission_;
  }
  // The fixture does not create "hist". A test decides whether appends can succeed by making that
  // directory or leaving it out.
  std::string history() { return dir_ + "/hist/history"; }
  // What init_params does for the history files.
  void reread() {
    daemon_->init_accounting();
    daemon_->initHistoryFiles();
  }
  void end(int number) { daemon_->terminateJob(schedd_test::makeJob(number, {0}), 1); }
  int mails() { return countFiles(mail_) - 1; }  // the script itself

  std::string mail_;
  // Extra configuration text that extraConfig() appends; it must be set before SetUp() runs.
  std::string permission_;
};

// The number of times `what` occurs in `text`.
int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST_F(HistoryTest, AFailedAppendTurnsAccountingOffAndMailsOnceUntilTheNextReading) {
  reread();
  // The object exists although its directory is missing; the trouble shows only at the first
  // append.
  ASSERT_NE(daemon_->jobHistory(), nullptr);
  vd_test::CaptureFile log;
  Printer* printer = new Printer(new PrinterToFile(log.fp(), "capture", 1), D_ALWAYS);
  printer->get_ref();
  Printer::setDefPrinter(printer);
  end(1);
  EXPECT_EQ(daemon_->historySettings().accounting.load() & kAcctJob, 0);
  EXPECT_EQ(mails(), 1);
  end(2);
  EXPECT_EQ(mails(), 1);
  Printer::setDefPrinter(nullptr);
  printer->rel_ref();
  // One line, for the append that failed; the next job is not written.
  std::string text = log.text();
  EXPECT_EQ(occurrences(text, "Writing node1.1["), 1) << text;
  // errno 2 is ENOENT, from the missing "hist" directory.
  EXPECT_EQ(occurrences(text, "to history file FAILED, errno = 2.\n"), 1) << text;
  EXPECT_EQ(occurrences(text, "Writing node1.2["), 0) << text;

  ASSERT_EQ(mkdir((dir_ + "/hist").c_str(), 0755), 0);
  reread();
  EXPECT_NE(daemon_->historySettings().accounting.load() & kAcctJob, 0);
  end(3);
  // Jobs 1 and 2 are not written later: only the job that ended after the new reading is in the
  // file.
  EXPECT_EQ(historyIds(history()), (std::vector<std::string>{"node1.3"}));
  struct stat st;
  ASSERT_EQ(stat(history().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(mails(), 1);
}

class HistoryModeTest : public HistoryTest {
 protected:
  void SetUp() override {
    permission_ = "HISTORY_PERMISSION = 640\n";
    HistoryTest::SetUp();
  }
};

TEST_F(HistoryModeTest, TheFileTakesTheConfiguredMode) {
  ASSERT_EQ(mkdir((dir_ + "/hist").c_str(), 0755), 0);
  reread();
  end(4);
  struct stat st;
  ASSERT_EQ(stat(history().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

class HistoryOffTest : public HistoryTest {
 protected:
  std::string extraConfig() override { return "HISTORY = " + history() + "\n"; }
};

TEST_F(HistoryOffTest, AccountingOffMakesNoObjectAndWritesNothing) {
  // The directory is made so that a missing history file can only come from accounting being off,
  // not from a failed open.
  ASSERT_EQ(mkdir((dir_ + "/hist").c_str(), 0755), 0);
  reread();
  EXPECT_EQ(daemon_->jobHistory(), nullptr);
  end(5);
  EXPECT_NE(access(history().c_str(), F_OK), 0);
}

TEST_F(HistoryTest, AppendsWhileTheObjectIsReplacedLoseNoRecord) {
  ASSERT_EQ(mkdir((dir_ + "/hist").c_str(), 0755), 0);
  reread();
  // 8 threads with 25 jobs each use the numbers 1000 to 1199 without overlap, so a repeated id
  // would mean a record written twice.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<bool> done{false};
  std::thread replacer([&] {
    while (!done.load()) reread();
  });
  std::vector<std::thread> appenders;
  for (int t = 0; t < kThreads; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) end(1000 + t * kEach + i);
    });
  }
  for (auto& a : appenders) a.join();
  // Set only after the appenders have joined, so replacing goes on during all the appends.
  done = true;
  replacer.join();
  std::vector<std::string> ids = historyIds(history());
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(unique.size(), ids.size());
}

}  // namespace
