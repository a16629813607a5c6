// The parse mode against the scripted daemon side: the job command file
// received, parsed and checked as the owner, and the job sent back under
// 0x8200008C; its refusals; and a parse followed by files to write.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "schedd/userproxy/tests/proxy_fixture.h"
#include "vdapi/config/configuration.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job_lm.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/model/step_vars.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/parse/vdparse.h"
#include "vdapi/submit/job_arrival.h"

namespace {

using proxy_test::flagRecord;
using proxy_test::ProxyTest;
using vd_test::ProxyDriver;
using vd_test::TempDir;

const char kTwoSteps[] =
    "# @ job_name = twice\n"
    "# @ step_name = first\n"
    "# @ executable = /bin/true\n"
    "# @ arguments = one two\n"
    "# @ class = small\n"
    "# @ account_no = acct7\n"
    "# @ environment = A=1; B=2\n"
    "# @ output = out.$(jobid).$(stepid)\n"
    "# @ queue\n"
    "# @ step_name = second\n"
    "# @ executable = /bin/echo\n"
    "# @ class = large\n"
    "# @ notification = never\n"
    "# @ queue\n";

// The bytes of `job` under the job queue record's word, which writes every
// field: two jobs whose bytes agree agree in every field.
std::string everyField(Job& job) {
  datum unused{nullptr, 0};
  VdBufferStream s(&unused);
  s.setRouteWord(0x26000000);
  EXPECT_EQ(job.routeFastPath(s), 1);
  return std::string(s.bytes().begin(), s.bytes().end());
}

// A queue daemon's own copy of a job: what it keeps of its own.
void ownValues(LmJob& job) {
  job.setNumber(42);
  job.setScheddHost("mine");
  job.setQueueKey(17);
  Credential* c = new Credential();
  c->setIdentity("keeper", 4242, "keepers", 4242);
  job.setCredential(c);
}

class ParseTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    if (IsSkipped()) return;
    saved_ = Job::_allocFcn;
    Job::_allocFcn = LmJob::createLmJob;
    ASSERT_EQ(config(config_.c_str(), 0), 0);
  }
  void TearDown() override {
    Job::_allocFcn = saved_;
    vd::clearConfig();
    ProxyTest::TearDown();
  }
  std::string extraConfig() override {
    return "ADMIN_FILE = " +
           dir_.write("Vandl_admin", "node1: type = machine\nsmall: type = class\nlarge: type = class\n", 0644) + "\n";
  }

  // The parse conversation up to the job flag: the start, the ready flag
  // for the command file, its body. The job flag, or -1.
  int parse(ProxyDriver& d, const std::string& file, int steps, const std::string& more = "") {
    std::string mode = "-p " + work_ + " 7 node1 " + std::to_string(steps) + more;
    EXPECT_EQ(ready(d, mode), "");
    int flag = -9;
    EXPECT_TRUE(d.readInt(&flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(d.sendBody(file));
    int job = -1;
    EXPECT_TRUE(d.readInt(&job));
    return job;
  }
  // The job record into `job`, as the queue daemon reads it.
  bool readJob(ProxyDriver& d, LmJob& job) {
    VdStream& s = d.fromChild();
    s.setRouteWord(vd::kRouteProxyJob);
    s.decode();
    return s.moveToNextRecord() && job.routeFastPath(s) == 1;
  }

  Job* (*saved_)() = nullptr;
};

// The job read back is the direct parse of the same file in every field
// that travels from the proxy; the reader keeps its own number, host,
// queue key and credential.
TEST_F(ParseTest, AJobOfTwoStepsComesBackAsItsDirectParse) {
  std::string file = dir_.write("job.cmd", kTwoSteps, 0644);
  ProxyDriver d;
  ASSERT_EQ(parse(d, file, 2), 1);
  LmJob got;
  ownValues(got);
  ASSERT_TRUE(readJob(d, got));
  EXPECT_EQ(d.wait(60), 0) << d.errText();
  EXPECT_EQ(d.fromChildBytes().substr(0, 24), flagRecord(1) + flagRecord(1) + flagRecord(1));

  Job* direct = nullptr;
  VdError* err = nullptr;
  std::shared_ptr<vd::Configuration> c = vd::currentConfig();
  ASSERT_EQ(vdparseM(file.c_str(), &direct, nullptr, nullptr, 210, nullptr, 7, "node1", c.get(), &err, 0,
                     work_.c_str(), 1),
            0);
  std::unique_ptr<Job> owned(direct);
  ASSERT_EQ(vdparseV(direct, c.get(), &err, 0), 0);
  // Sent as the proxy sends it: numbered, its lists to be updated by key.
  direct->setNumber(7);
  direct->setScheddHost("node1");
  vd::numberSteps(*direct);
  datum unused{nullptr, 0};
  VdBufferStream enc(&unused);
  enc.setRouteWord(vd::kRouteProxyJob);
  enc.setListUpdateMode(1);
  ASSERT_EQ(direct->routeFastPath(enc), 1);
  VdBufferStream dec(enc.bytes().data(), static_cast<unsigned>(enc.bytes().size()));
  dec.setRouteWord(vd::kRouteProxyJob);
  LmJob mirror;
  ownValues(mirror);
  ASSERT_EQ(mirror.routeFastPath(dec), 1);
  std::string a = everyField(got), b = everyField(mirror);
  size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  EXPECT_EQ(a, b) << "first difference at byte " << at;

  EXPECT_EQ(got.number(), 42);
  EXPECT_STREQ(got.scheddHost().c_str(), "mine");
  EXPECT_EQ(got.queueKey(), 17);
  EXPECT_STREQ(got.credential()->userName().c_str(), "keeper");
  ASSERT_EQ(got.stepCount(), 2);
  UiLink<JobStep>* cursor = nullptr;
  JobStep* first = got.firstStep(cursor);
  EXPECT_STREQ(first->stepVars().account().c_str(), "acct7");
  EXPECT_STREQ(first->stepVars().outputFile().c_str(), "out.7.0");
}

TEST_F(ParseTest, AnotherStepCountGivesFlag3AndNoJob) {
  std::string file = dir_.write("job.cmd", kTwoSteps, 0644);
  ProxyDriver d;
  EXPECT_EQ(parse(d, file, 3), 3);
  EXPECT_EQ(d.wait(60), 255);
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(1) + flagRecord(3));
}

struct Refusal {
  const char* what;
  const char* file;
  const char* reason;  // on standard error, whatever the debug list
};

TEST_F(ParseTest, AFileThatDoesNotParseGivesFlag2AndTheParsersReasons) {
  const Refusal rows[] = {
      {"the parser", "# @ executable = /bin/true\n# @ no_such_keyword = 1\n# @ queue\n", "no_such_keyword"},
      {"the check against the configuration", "# @ class = huge\n# @ step_name = big\n# @ queue\n",
       "The class huge of the job step big is not configured."},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.what);
    std::string file = dir_.write("bad.cmd", r.file, 0644);
    ProxyDriver d;
    EXPECT_EQ(parse(d, file, 1), 2);
    EXPECT_EQ(d.wait(60), 255);
    EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(1) + flagRecord(2));
    EXPECT_NE(d.errText().find(r.reason), std::string::npos) << d.errText();
  }
}

// "-p ... -w": the parse, then the write conversation from its list
// record on, two files.
TEST_F(ParseTest, AParseGoesOnWithTheFilesToWrite) {
  std::string file = dir_.write("job.cmd", kTwoSteps, 0644);
  ProxyDriver d;
  ASSERT_EQ(parse(d, file, 2, " -w"), 1);
  LmJob got;
  ownValues(got);
  ASSERT_TRUE(readJob(d, got));
  std::vector<std::string> targets = {work_ + "/in1", work_ + "/in2"};
  ASSERT_TRUE(d.sendLists({targets}));
  for (size_t i = 0; i < targets.size(); ++i) {
    int flag = -9, ack = -9;
    ASSERT_TRUE(d.readInt(&flag));
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(d.sendBody(dir_.write("src" + std::to_string(i), "staged " + std::to_string(i), 0644)));
    ASSERT_TRUE(d.readInt(&ack));
    EXPECT_EQ(ack, 1);
  }
  int ack = -9;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(d.wait(60), 0) << d.errText();
  EXPECT_EQ(TempDir::read(targets[0]), "staged 0");
  EXPECT_EQ(TempDir::read(targets[1]), "staged 1");
  std::string bytes = d.fromChildBytes();
  // After the job: per file its flag and its acknowledgement, then the last.
  std::string tail;
  for (int i = 0; i < 5; ++i) tail += flagRecord(1);
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
}

}  // namespace
