/*
 * Exercises the path of a message from dprintfx through the printer's category test to an output
 * object or the external hook. The output objects are tested first on their own, then the
 * printer's use count, then filtering, headers and formatting through the default printer.
 * Captured files and deletion counters make both the text and the lifetimes visible. Standard
 * output, the hook pointers and the default printer are shared by the process and are put back
 * after use.
 */
#include "vdapi/log/printer.h"

#include <gtest/gtest.h>
#include <printf.h>
#include <unistd.h>

#include <regex>

#include "vdapi/log/daemon_log_printer.h"
#include "common/simple_vector.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/tests/log/log_test_support.h"

// The counting conversion below is unknown to the sanitizer's printf checks.
extern "C" const char* __asan_default_options() { return "check_printf=0"; }

namespace {

using vd_test::CaptureFile;
using vd_test::PrinterTest;

int g_deleted = 0;
// Counts its own end. The base destructor is virtual, so a delete through a string pointer inside
// an output object is counted too.
struct CountedString : string {
  explicit CountedString(const char* t) : string(t) {}
  ~CountedString() override { ++g_deleted; }
};

// Standard output is pointed at a file, then read back with pread while the output object still
// lives. Text left in a stdio buffer would be missing there, so the check proves a flush per
// message.
TEST(PrinterObj, StdoutFlushesEachMessageAndReleasesIt) {
  CaptureFile file;
  // Pushes out earlier text first; otherwise it would land in the file and spoil the count of 24.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(fileno(file.fp()), STDOUT_FILENO), 0);
  g_deleted = 0;
  int n;
  {
    PrinterToStdout out;
    n = out.dprintfx(new CountedString("on the terminal at once\n"));
    EXPECT_EQ(g_deleted, 1);  // the message object is gone after the call
    EXPECT_STREQ(out.getName(), "stdout");
    // Read through the descriptor, past any stdio buffer of stdout.
    char buf[64] = {};
    ssize_t got = pread(STDOUT_FILENO, buf, sizeof buf - 1, 0);
    dup2(saved, STDOUT_FILENO);
    EXPECT_STREQ(buf, "on the terminal at once\n");
    EXPECT_EQ(got, 24);
  }
  close(saved);
  EXPECT_EQ(n, 24);  // fprintf's count
}

// Calls dcopy through the base pointer for four kinds of output; neither the target path nor the
// open file may change.
TEST(PrinterObj, DcopyIsMinusOneAndWritesNothing) {
  CaptureFile file;
  char path[] = "/tmp/vd-dcopy-never";
  PrinterToFile f(file.fp(), "f", 0);
  PrinterToStdout o;
  PrinterToStderr e;
  vd::DaemonLogPrinter d(fileno(file.fp()));
  PrinterObj* all[] = {&f, &o, &e, &d};
  for (PrinterObj* p : all) {
    SCOPED_TRACE(p->getName());
    EXPECT_EQ(p->dcopy(path), -1);
  }
  EXPECT_EQ(access(path, F_OK), -1);
  EXPECT_EQ(file.text(), "");
  EXPECT_STREQ(e.getName(), "stderr");
  EXPECT_EQ(e.get_fp(), stderr);
}

// An output object does not own its FILE, so the stream must outlive it and be closed by someone
// else. An output object handed to the PrinterObj constructor is owned, and goes with its holder.
TEST(PrinterObj, DestructionDeletesOwnedObjectButLeavesStreamOpen) {
  CaptureFile file;
  g_deleted = 0;
  struct Owned : PrinterToFile {
    Owned() : PrinterToFile(stdout, "owned", 0) {}
    ~Owned() override { ++g_deleted; }
  };
  {
    PrinterToFile* p = new PrinterToFile(file.fp(), nullptr, 1);
    EXPECT_STREQ(p->getName(), "");
    delete p;
  }
  // The stream is still usable after its output object is gone.
  EXPECT_GT(fprintf(file.fp(), "still open\n"), 0);
  EXPECT_EQ(file.text(), "still open\n");

  class Holder : public PrinterObj {
   public:
    Holder() : PrinterObj(new Owned) {}
    int open(char*) override { return 0; }
    int dprintfx(string* m) override { delete m; return 0; }
    int dcopy(char*) override { return -1; }
    const char* getName() override { return "holder"; }
  };
  delete new Holder;
  EXPECT_EQ(g_deleted, 1);
}

// A message that is dropped yields 0, where a written one yields its length, 4 for "one\n".
TEST(PrinterObj, DisablePrintDropsLaterMessages) {
  CaptureFile file;
  PrinterToFile p(file.fp(), "f", 1);
  EXPECT_EQ(p.dprintfx(new string("one\n")), 4);
  p.disablePrint();
  EXPECT_EQ(p.dprintfx(new string("two\n")), 0);
  EXPECT_EQ(file.text(), "one\n");
}

// The count starts at 0, so a printer needs a get_ref before its first rel_ref. The release that
// reaches 0 deletes the printer and its output; p is not usable after that. A release without a
// reference aborts, which is tried in a child process so that this one survives.
TEST(PrinterUseCount, DeletedAtZeroAbortsBelowZero) {
  g_deleted = 0;
  struct Sink : PrinterToFile {
    Sink() : PrinterToFile(stdout, "s", 0) {}
    ~Sink() override { ++g_deleted; }
  };
  Printer* p = new Printer(new Sink, D_ALWAYS);
  EXPECT_EQ(p->get_ref(), 1);
  EXPECT_EQ(p->get_ref(), 2);
  EXPECT_EQ(p->rel_ref(), 1);
  EXPECT_EQ(g_deleted, 0);
  EXPECT_EQ(p->rel_ref(), 0);  // deleted with its output object
  EXPECT_EQ(g_deleted, 1);

  EXPECT_DEATH(
      {
        Printer* q = new Printer(nullptr, D_ALWAYS);
        q->rel_ref();
      },
      "below zero");
}

// D_ALWAYS passes though the mask given does not name it. D_NOHEADER only shapes the output and
// lets nothing through: with D_LOCKING it is still filtered.
TEST_F(PrinterTest, CategoriesDecideWhatIsWritten) {
  install(D_FULLDEBUG | D_MUSTER);
  struct Case {
    unsigned long long flags;
    bool written;
  };
  const Case kCases[] = {
      {D_ALWAYS, true},
      {D_ALWAYS | D_NOHEADER, true},
      {D_FULLDEBUG, true},
      {D_MUSTER, true},                  // a high-word category
      {D_LOCKING, false},
      {D_NOHEADER | D_LOCKING, false},
      {D_SCHEDD | D_STARTD, false},      // one category under two names
      {D_RESERVED2, false},
  };
  int expected = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(printer_->enabled(c.flags), c.written);
    // Without a header a written message is exactly one byte, so the file size equals the number
    // of messages let through.
    dprintfx(c.flags | D_NOHEADER, "x");
    expected += c.written;
    EXPECT_EQ(printed().size(), static_cast<size_t>(expected));
  }
}

// Printing can be switched off and on again with enablePrint, but disablePrint is final. Of five
// messages only "a" and "c" remain.
TEST_F(PrinterTest, NullDefaultAndSwitchedOffPrintNothing) {
  install(D_ALWAYS);
  dprintfx(D_ALWAYS | D_NOHEADER, "a");
  printer_->enablePrint(0);
  EXPECT_EQ(printer_->printing(), 0);
  dprintfx(D_ALWAYS | D_NOHEADER, "b");
  printer_->enablePrint(1);
  dprintfx(D_ALWAYS | D_NOHEADER, "c");
  Printer::setDefPrinter(nullptr);
  dprintfx(D_ALWAYS | D_NOHEADER, "d");
  Printer::setDefPrinter(printer_);
  printer_->disablePrint();
  printer_->enablePrint(1);  // does not undo disablePrint
  dprintfx(D_ALWAYS | D_NOHEADER, "e");
  EXPECT_EQ(printed(), "ac");
}

// The thread number depends on D_THREAD in the printer's mask, not in the message's flags.
TEST_F(PrinterTest, HeaderUnlessNoHeaderThreadNumberWithDThread) {
  install(D_ALWAYS);
  dprintfx(D_ALWAYS, "plain %d\n", 1);
  printer_->setMask(D_ALWAYS | D_THREAD);
  dprintfx(D_ALWAYS, "threaded\n");
  dprintfx(D_ALWAYS | D_NOHEADER, "bare\n");
  std::regex form(
      "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d plain 1\n"
      "\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d TI-\\d+ threaded\n"
      "bare\n");
  EXPECT_TRUE(std::regex_match(printed(), form)) << printed();
}

// Formatting into a buffer bypasses the category test: D_LOCKING is off here, yet the text
// arrives, and the printer's own output stays empty.
TEST_F(PrinterTest, DprintfToBufReplacesTheContent) {
  install(D_ALWAYS);
  string buf("old text that must go");
  dprintfToBuf(buf, 0x82, 20, 1, "%1$s: %2$d\n", "prog", 7);
  EXPECT_STREQ(buf.c_str(), "prog: 7\n");
  dprintfToBuf(buf, D_NOHEADER | D_LOCKING, "%s", "no category test");
  EXPECT_STREQ(buf.c_str(), "no category test");
  EXPECT_EQ(printed(), "");
}

// Counts how often the %W conversion is formatted.
int g_formatted = 0;
int printW(FILE* s, const struct printf_info*, const void* const*) {
  ++g_formatted;
  return fprintf(s, "W");
}
// Tells printf that %W consumes one int. The arrays are filled only if there is room for an entry,
// but the count of 1 is returned either way.
int argW(const struct printf_info*, size_t n, int* types, int* sizes) {
  if (n > 0) {
    types[0] = PA_INT;
    sizes[0] = sizeof(int);
  }
  return 1;
}
int g_state_calls = 0;
const char* stateText() {
  ++g_state_calls;
  return "Shared";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
// Two costs are measured with the category off and on. dprintfx skips the formatting by itself,
// but C++ evaluates arguments before the call, so stateText() is spared only by the debugEnabled
// guard.
TEST_F(PrinterTest, TracesAreFormattedOnlyWhenTheirCategoryIsOn) {
  ASSERT_EQ(register_printf_specifier('W', printW, argW), 0);
  install(D_ALWAYS);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    printer_->setMask(on ? D_LOCKING : D_ALWAYS);
    g_formatted = 0;
    g_state_calls = 0;
    // The formatter itself runs only after the category test passes...
    dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for read.  Current state is %W\n", "f()", "l", 1);
    // ...and a costly argument is computed only behind the guard.
    if (vd::debugEnabled(D_LOCKING)) {
      dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", "f()", "l", stateText(), 1);
    }
    EXPECT_EQ(g_formatted, on ? 1 : 0);
    EXPECT_EQ(g_state_calls, on ? 1 : 0);
  }
}
#pragma GCC diagnostic pop

TEST_F(PrinterTest, HookTakesMessagesInPiecesOfItsBuffer) {
  install(D_ALWAYS);
  // Static, because a lambda without captures is needed for the function pointer and can reach
  // only static variables.
  static char buffer[vd::kDprintfBufferSize];
  static std::string got;
  static int calls;
  got.clear();
  calls = 0;
  ExternDprintfBuffer = buffer;
  ExternDprintfRoutine = [](char* text) {
    got += text;
    ++calls;
  };
  // The text is 100 characters longer than the buffer, so it takes two calls. The filtered message
  // after it adds no third one.
  std::string big(vd::kDprintfBufferSize + 100, 'h');
  dprintfx(D_ALWAYS | D_NOHEADER, "%s", big.c_str());
  dprintfx(D_LOCKING, "filtered\n");
  ExternDprintfBuffer = nullptr;
  ExternDprintfRoutine = nullptr;
  EXPECT_EQ(got, big);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(printed(), "");  // the hook replaces the output object
}

}  // namespace

// A vector with no slot that cannot grow hands out a scratch slot; the
// warning about it reaches the log once.
TEST_F(PrinterTest, ContainerWarningReachesTheLog) {
  install(D_ALWAYS);
  SimpleVector<long> none(0, 0);
  // Both indexes are out of range for a vector of size 0, but only the first may log.
  none[3] = 7;
  none[4] = 8;
  std::string text = printed();
  size_t first = text.find("scratch slot");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("scratch slot", first + 1), std::string::npos);
  EXPECT_EQ(none.size(), 0);
}
