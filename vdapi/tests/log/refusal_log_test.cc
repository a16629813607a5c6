// Refusals take a line per source and interval: a thousand from one
// address are one line and, once the interval is over, one count.
#include "vdapi/log/refusal_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "vdapi/sync/clock.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

class RefusalLogTest : public vd_test::PrinterTest {
 protected:
  void SetUp() override {
    install(D_ALWAYS);
    vd::setTimerScale(60);  // an interval of one second
  }
  void TearDown() override { vd::setTimerScale(1); }
  size_t count(const std::string& what) {
    std::string text = printed();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(RefusalLogTest, AThousandRefusalsOfOneSourceAreOneLineAndOneCount) {
  vd::RefusalLog log;
  for (int i = 0; i < 1000; ++i) log.refused("daemon", "127.0.0.9", "daemon: refused 127.0.0.9.\n");
  log.refused("daemon", "127.0.0.8", "daemon: refused 127.0.0.8.\n");
  EXPECT_EQ(count("daemon: refused 127.0.0.9.\n"), 1u) << printed();
  EXPECT_EQ(count("daemon: refused 127.0.0.8.\n"), 1u) << printed();
  log.flush();
  EXPECT_EQ(count("more refusal"), 0u) << "not before the interval is over";
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // real time: the interval is scaled
  log.flush();
  EXPECT_NE(printed().find("daemon: ... and 999 more refusals from 127.0.0.9 in the last 1 s.\n"), std::string::npos)
      << printed();
  EXPECT_EQ(printed().find("from 127.0.0.8 in the last"), std::string::npos) << "no count for a single refusal";
  EXPECT_EQ(log.sources(), 0u);
  // A new interval logs its first refusal again.
  log.refused("daemon", "127.0.0.9", "daemon: refused 127.0.0.9.\n");
  EXPECT_EQ(count("daemon: refused 127.0.0.9.\n"), 2u);
}

}  // namespace
