// The decoding budget and the record limit: a record asking for far more
// objects than its bytes back is given up where the objects are made,
// while the large answers a daemon really sends (a 4,096-step job, a
// query answer of 100,000 jobs read with the raised limit of a proved
// daemon) still decode; an ordinary peer's record above the limit is
// given up.
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/fixed_job_file.h"
#include "tests/support/temp_dir.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/vd_error.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/job.h"
#include "vdapi/model/machine_types.h"
#include "vdapi/model/plain_elements.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/task_types.h"
#include "vdapi/model/types.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/net/file_desc.h"
#include "vdapi/net/wire_limits.h"
#include "vdapi/parse/jcf_steps.h"
#include "vdapi/parse/job_file.h"
#include "vdapi/tests/log/log_test_support.h"

namespace {

class DecodeBudgetTest : public vd_test::PrinterTest {
 protected:
  void SetUp() override {
    vd::installJobTypes();
    vd::installMachineTypes();
    vd::installTaskTypes();
    install(D_ALWAYS);
  }
  // A job parsed from `text` as submission parses it.
  Job* parse(const std::string& text) {
    std::string path = dir_.write("job.cmd", text);
    Job* job = nullptr;
    VdError* err = nullptr;
    std::vector<std::string> notes;
    EXPECT_EQ(vd_test::parseFixedJobFile(path.c_str(), dir_.path(), "/home/vdtest1", &job, &err, &notes), 0);
    delete err;
    if (job) {
      job->setNumber(7);
      job->setScheddHost("node1.example.org");
    }
    return job;
  }
  vd_test::TempDir dir_;
};

const char kTrivialJob[] =
    "# @ executable = /bin/true\n"
    "# @ class = short\n"
    "# @ output = out\n"
    "# @ queue\n";

std::vector<char> words(std::initializer_list<unsigned int> ws) {
  std::vector<char> out;
  for (unsigned int w : ws) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(w >> shift));
  }
  return out;
}

// An element vector of `count` items of `type`, each empty: 8 bytes each.
std::vector<char> emptyObjects(int type, int count) {
  std::vector<char> out = words({kTypeElementVector, static_cast<unsigned int>(count)});
  std::vector<char> item = words({static_cast<unsigned int>(type), static_cast<unsigned int>(vd::kEndTag)});
  for (int i = 0; i < count; ++i) out.insert(out.end(), item.begin(), item.end());
  return out;
}

int decodeBytes(const std::vector<char>& bytes, int word = 0) {
  VdBufferStream s(bytes.data(), static_cast<unsigned int>(bytes.size()));
  s.setRouteWord(word);
  Element* e = nullptr;
  int ok = Element::route_decode(s, e);
  vd::freeElement(e);
  return ok;
}

TEST_F(DecodeBudgetTest, EmptyObjectsAnnouncedByTheMillionAreGivenUp) {
  struct Case {
    const char* what;
    int type;
    int count;
    bool decodes;
  };
  const Case kCases[] = {
      {"a million empty steps", kTypeStep, 1000000, false},
      {"a million empty jobs", kTypeJob, 1000000, false},
      {"a million empty queries", kTypeQueryParms, 1000000, false},
      {"a thousand empty jobs", kTypeJob, 1000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t before = printed().size();
    EXPECT_EQ(decodeBytes(emptyObjects(c.type, c.count)), c.decodes ? 1 : 0);
    bool logged = printed().find("giving it up", before) != std::string::npos;
    EXPECT_EQ(logged, !c.decodes) << printed().substr(before);
  }
  // Integers cost what they weigh: a million of them decode.
  std::vector<char> ints = words({kTypeIntVector, 1000000});
  ints.resize(ints.size() + 4 * 1000000, 0);
  EXPECT_EQ(decodeBytes(ints), 1);
}

TEST_F(DecodeBudgetTest, AJobOf4096StepsDecodes) {
  std::string text = "# @ executable = /bin/true\n";
  for (int i = 0; i < vd::kMaxJobSteps; ++i) text += "# @ queue\n";
  Job* job = parse(text);
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(job->stepCount(), vd::kMaxJobSteps);
  datum unused{nullptr, 0};
  VdBufferStream enc(&unused);
  enc.setRouteWord(vd::kRouteJobQueue);
  Element* e = job;
  ASSERT_EQ(enc.route(e), 1);
  VdBufferStream dec(enc.bytes().data(), static_cast<unsigned int>(enc.bytes().size()));
  dec.setRouteWord(vd::kRouteJobQueue);
  Element* got = nullptr;
  ASSERT_EQ(Element::route_decode(dec, got), 1) << printed();
  Job* back = dynamic_cast<Job*>(got);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->stepCount(), vd::kMaxJobSteps);
  vd::freeElement(got);
  delete job;
}

// A query answer of 100,000 whole jobs is one record of about 360 MB,
// above the ordinary record limit: read with the raised limit of a proved
// daemon, every job decodes.
TEST_F(DecodeBudgetTest, AQueryAnswerOf100000JobsDecodesUnderTheRaisedLimit) {
  Job* job = parse(kTrivialJob);
  ASSERT_NE(job, nullptr);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FileDesc writer_fd(sv[0]);
  FileDesc reader_fd(sv[1]);
  constexpr int kJobs = 100000;
  long long sent = 0;
  std::thread writer([&] {
    VdStream w(&writer_fd);
    w.setTimeout(120);
    w.setRouteWord(vd::kRouteQueryAnswer);
    w.encode();
    Element* e = job;
    for (int i = 0; i < kJobs; ++i) {
      if (!w.route(e)) return;
    }
    sent = kJobs;
    vd::sendEndingInteger(w);
  });
  vd::PeerIdentity daemon;
  daemon.method = vd::PeerMethod::kUnixStream;
  daemon.uid = 0;
  daemon.in_cluster = true;
  VdStream r(&reader_fd);
  r.setTimeout(120);
  r.setPeerIdentity(&daemon);
  EXPECT_TRUE(r.allowDaemonAnswer());
  r.setRouteWord(vd::kRouteQueryAnswer);
  r.decode();
  ASSERT_TRUE(r.skiprecord());
  int got = 0;
  for (;;) {
    Element* e = nullptr;
    int rc = vd::receiveListElement(r, e);
    if (rc <= 0) {
      EXPECT_EQ(rc, 0) << printed();
      break;
    }
    if (dynamic_cast<Job*>(e)) ++got;
    vd::freeElement(e);
  }
  writer.join();
  EXPECT_EQ(sent, kJobs);
  EXPECT_EQ(got, kJobs);
  EXPECT_GT(r.recordBytes(), vd::MAX_RECORD) << "the answer is larger than an ordinary record";
  delete job;
}

TEST_F(DecodeBudgetTest, AnOrdinaryPeersRecordAboveTheLimitIsGivenUp) {
  // The reader gives up while the writer still writes.
  signal(SIGPIPE, SIG_IGN);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  FileDesc writer_fd(sv[0]);
  FileDesc reader_fd(sv[1]);
  std::thread writer([&] {
    // One fragment of MAX_RECORD + 1 MiB of zeros, the last of its record.
    long long length = vd::MAX_RECORD + (1 << 20);
    std::vector<char> mark = words({0x80000000u | static_cast<unsigned int>(length)});
    writer_fd.setTimeout(60);
    if (writer_fd.write(mark.data(), mark.size()) != 4) return;
    std::vector<char> zeros(1 << 20, 0);
    for (long long put = 0; put < length; put += static_cast<long long>(zeros.size())) {
      if (writer_fd.write(zeros.data(), zeros.size()) < 0) return;
    }
  });
  vd::PeerIdentity user;
  user.method = vd::PeerMethod::kUnixStream;
  user.uid = 5001;
  user.in_cluster = true;
  VdStream r(&reader_fd);
  r.setTimeout(60);
  r.setPeerIdentity(&user);
  EXPECT_FALSE(r.allowDaemonAnswer());
  EXPECT_EQ(r.recordLimit(), vd::MAX_RECORD);
  r.decode();
  ASSERT_TRUE(r.skiprecord());
  int word = 0;
  ASSERT_TRUE(xdr_int(r.xdrs(), &word));
  EXPECT_FALSE(r.skiprecord());
  EXPECT_NE(printed().find("is larger than"), std::string::npos);
  reader_fd.close();
  writer.join();
}

}  // namespace
