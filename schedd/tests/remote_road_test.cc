// The remote command road's parts in process: the route header, the 142
// transaction's walk over the inbound queue daemons, the user mapper exit
// as a real child, and the credential a job from another cluster runs as.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "schedd/remote_road.h"
#include "schedd/tests/admin_program_test.h"
#include "schedd/tests/schedd_test_support.h"
#include "schedd/user_mapper.h"
#include "tests/support/reaper.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/config/program_names.h"
#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/remote_cmd_parms.h"
#include "vdapi/proc/process_manager.h"

namespace {

// Returns a new record that the caller must own: the header test wraps it in a unique_ptr, the
// walk test hands it to a QueryParms. An empty `target` stands for a command with no target host.
RemoteCmdParms* route(const char* target) {
  auto* r = new RemoteCmdParms();
  r->origHostName() = "hA";
  r->origClusterName() = "c1";
  r->localOutboundSchedd() = "sA";
  r->remoteClusterName() = "c2";
  r->remoteInboundSchedd() = "sB";
  r->targetHostName() = target;
  return r;
}

// The two routes differ in the target alone, so the last bracket is the whole difference. An empty
// target drops "->[sJ]" altogether rather than leaving an empty "[]" at the end.
TEST(RouteHeaderTest, NamesTheRoadWithTheTargetHostOnlyWhenThereIsOne) {
  std::unique_ptr<RemoteCmdParms> with(route("sJ")), without(route(""));
  EXPECT_EQ(std::string(makeQueryDebugHeader(with.get()).c_str()), "[hA]->[c1:sA]->[c2:sB]->[sJ]");
  EXPECT_EQ(std::string(makeQueryDebugHeader(without.get()).c_str()), "[hA]->[c1:sA]->[c2:sB]");
}

// The 142 transaction whose hand-overs to a queue are recorded, not made.
class RecordedRemoteCmd : public RemoteCmdOutboundTransaction {
 public:
  using RemoteCmdOutboundTransaction::RemoteCmdOutboundTransaction;
  // The machines in the order they were handed over. A repeat on the same daemon adds no entry, so
  // a walk over two daemons leaves two entries, not eight.
  std::vector<VdMachine*> queued;

 protected:
  // The 1 is what queueToCurrent gives back to the test, which asserts it before the walk begins.
  int queueOn(VdMachine* m) override {
    queued.push_back(m);
    return 1;
  }
};

class RemoteCmdWalkTest : public schedd_test::DaemonTest {};

// Each inbound queue daemon gets four attempts: reInit answers 1, 1, 1,
// then 2 having queued itself for the next one, which starts again from
// one attempt; after the last one's fourth, 0. The record leaves with
// command 142 and no verifier.
TEST_F(RemoteCmdWalkTest, FourAttemptsAtEachInboundQueueDaemonInTurn) {
  VdMachine* first = schedd_test::machine("node1");
  VdMachine* second = schedd_test::machine("node2");
  // One daemon shows the end of the walk by itself; two show the step from one daemon to the next
  // as well.
  for (const std::vector<VdMachine*>& schedds : {std::vector<VdMachine*>{first}, std::vector<VdMachine*>{first, second}}) {
    SCOPED_TRACE(schedds.size());
    auto* parms = new QueryParms();
    RemoteCmdParms* r = route("");
    r->origHostName() = "nohost.invalid";  // the command's answer goes nowhere here
    parms->setRemoteCmdParms(r);
    // Put in before the transaction is built, so that the size of 0 checked below shows the
    // constructor emptied the verifier and not that it was empty all along.
    parms->verifier().insert(7);
    auto* t = new RecordedRemoteCmd(parms, schedds);
    // The test's own reference keeps the transaction readable after the answer 0, when `queued` is
    // still to be compared; rel_ref at the end of the pass gives it back.
    t->get_ref("test");
    EXPECT_EQ(parms->command(), 142);
    EXPECT_EQ(parms->verifier().size(), 0);
    ASSERT_EQ(t->queueToCurrent(), 1);
    std::vector<int> answers;
    // The longest expected walk takes 8 calls (two daemons, four attempts each). The bound of 12
    // ends the loop if 0 never comes, and the comparison below then fails instead of the test
    // hanging.
    for (int i = 0; i < 12; ++i) {
      int a = t->reInit(0);
      answers.push_back(a);
      if (a == 0) break;
    }
    // One daemon gives 1, 1, 1, 0. With two, the fourth failure answers 2 in place of 0 and the
    // second daemon adds its own 1, 1, 1 before the 0.
    std::vector<int> expected = {1, 1, 1};
    if (schedds.size() == 2) expected.insert(expected.end(), {2, 1, 1, 1});
    expected.push_back(0);
    EXPECT_EQ(answers, expected);
    std::vector<VdMachine*> handed = {first};
    if (schedds.size() == 2) handed.push_back(second);
    EXPECT_EQ(t->queued, handed);
    t->rel_ref("test");
  }
}

// The user mapper exit, run as the administrative user (test user 1),
// from a folder whose name holds a blank and a shell character.
class UserMapperTest : public schedd_test::AdminProgramTest {
 protected:
  // Split at the blank or read by a shell, this path would no longer name the program, so each
  // successful run also shows that it is started by its exact path.
  std::string programPath() override { return dir_ + "/exit dir;x/mapper"; }
  // The short timeout keeps the row that sleeps 30 seconds from taking that long. Overrides of
  // programPath() reach the configuration through this call.
  std::string extraConfig() override { return "STREAM_TIMEOUT = 1\nCLUSTER_USER_MAPPER = " + programPath() + "\n"; }
  void writeExit(const std::string& body, mode_t mode = 0755) { writeProgram(body, mode); }
};

TEST_F(UserMapperTest, TheExitsAnswerIsItsFirstLineAndEveryFailureHasItsText) {
  const struct {
    const char* what;
    const char* body;
    int rc;
    // Empty in each failing row, even where the exit printed vdtest2 first: a name from a failed
    // run must not reach the caller.
    const char* mapped;
    const char* message;
  } kCases[] = {
      {"a name and a newline", "echo vdtest2", 0, "vdtest2", ""},
      {"a name without a newline", "printf vdtest2", 0, "vdtest2", ""},
      {"only the first line", "printf 'vdtest2\\nroot\\n'", 0, "vdtest2", ""},
      {"a name in two pieces", "printf vdt; sleep 0.3; echo est2", 0, "vdtest2", ""},
      {"an empty first line", "echo", 0, "", ""},
      {"exit 3 is no failure", "echo vdtest2; exit 3", 0, "vdtest2", ""},
      {"exit 255 is -1", "echo vdtest2; exit 255", -1, "", "3867-832 The user mapper program " },
      {"nothing printed", "exit 0", -1, "", "3867-831 The Schedd did not receive the mapped user name"},
      {"killed by a signal", "printf vdtest2; kill -9 $$", -1, "", "3867-832"},
      {"past the time bound", "echo vdtest2; sleep 30", -1, "", "3867-832"},
      {"standard error in plenty", "i=0; while [ $i -lt 2000 ]; do echo noise-noise-noise-noise >&2; i=$((i+1)); done; echo vdtest2",
       0, "vdtest2", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    writeExit(c.body);
    // Fresh strings for each row, so that a name or message left by the row before cannot satisfy
    // this one.
    string user = "vdtest1", cluster = "c1", mapped, message;
    int rc = daemon_->userMapperProcess(user, cluster, mapped, message);
    EXPECT_EQ(rc, c.rc) << message.c_str();
    EXPECT_EQ(std::string(mapped.c_str()), c.mapped);
    // A substring search, since the full texts carry more than the table gives. The empty message
    // of the successful rows is found in any string, so those rows check nothing about the text.
    EXPECT_NE(std::string(message.c_str()).find(c.message), std::string::npos) << message.c_str();
    EXPECT_EQ(argv(), "<vdtest1><c1><1>");
  }
}

// The exit is tested for existence, reading and execution by everyone
// before it runs; each name reaches it as one argument, whatever it holds.
TEST_F(UserMapperTest, AnExitNobodyMayRunIsRefusedAndEveryNameIsOneArgument) {
  // No exit has been written yet, so the first call meets a missing file and reports errno 2.
  string user = "vdtest1", cluster = "c1", mapped, message;
  EXPECT_EQ(daemon_->userMapperProcess(user, cluster, mapped, message), -1);
  EXPECT_NE(std::string(message.c_str()).find("3867-826 The Schedd cannot access the cluster_user_mapper installation "
                                              "exit " + programPath() + ". errno=2 ["),
            std::string::npos)
      << message.c_str();
  // With 0744 the file exists and everyone may read it, but only its owner may execute it, which
  // is enough for a refusal with errno 13.
  writeExit("echo vdtest2", 0744);
  // Emptied so that the search below sees the text of the second call alone.
  message = "";
  EXPECT_EQ(daemon_->userMapperProcess(user, cluster, mapped, message), -1);
  EXPECT_NE(std::string(message.c_str()).find("errno=13"), std::string::npos) << message.c_str();
  EXPECT_EQ(argv(), "") << "the exit ran";

  writeExit("echo vdtest2");
  // A shell reading this name would end the command at the semicolon and run the touch. The file
  // `injected` is the trace it would leave, and the last check wants it absent.
  string odd = ("a b'c\"$;touch " + dir_ + "/injected").c_str();
  string odd_cluster = "c 1;x";
  EXPECT_EQ(daemon_->userMapperProcess(odd, odd_cluster, mapped, message), 0) << message.c_str();
  EXPECT_EQ(argv(), "<" + std::string(odd.c_str()) + "><c 1;x><1>");
  EXPECT_NE(access((dir_ + "/injected").c_str(), F_OK), 0);
}

// The credential a job from another cluster runs under.
class MapCredentialTest : public schedd_test::DaemonTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    schedd_test::DaemonTest::SetUp();
  }
  // A job that brought the credential of `user` with `uid` and `gid`.
  ScheddJob* jobFrom(const char* user, uid_t uid, gid_t gid) {
    LmJob* job = schedd_test::makeJob(1, {0});
    auto* c = new Credential();
    // The name serves as both user and group name; the tests vary the numeric ids.
    c->setIdentity(string(user), uid, string(user), gid);
    job->setSubmittingCredential(c);
    auto* j = new ScheddJob(job);
    // Each test gives this reference back with rel_ref("test") once it has read the job's
    // credential.
    j->get_ref("test");
    return j;
  }
  // Runs the mapping; "" when the job may proceed, else the refusal.
  std::string map(ScheddJob* j, int result, const char* mapped, const char* message = "") {
    // A null result means the job may proceed. Otherwise the caller owns the returned string,
    // which is why it is copied and then deleted here.
    string* refusal = daemon_->mapUserCredential(j, result, string(mapped), string(message));
    std::string text = refusal ? refusal->c_str() : "";
    delete refusal;
    return text;
  }
};

// Three jobs, one accepted and two refused. A refusal must also leave the job's credential null,
// so that nothing could run under a half-made identity.
TEST_F(MapCredentialTest, WithoutAMapperOnlyALocalUserOfTheSameIdsThatIsNotRootRuns) {
  const vd_test::TestUser& u = vd_test::testUser(0);
  ScheddJob* same = jobFrom(u.name.c_str(), u.uid, u.gid);
  EXPECT_EQ(map(same, 0, ""), "");
  // Compares pointers: with no mapper the submitted credential itself becomes the one the job runs
  // under, not a copy of it.
  EXPECT_EQ(same->job()->credential(), same->job()->submittingCredential());
  // The name exists locally and the group matches; the uid, off by one, is enough to refuse the
  // job.
  ScheddJob* other_uid = jobFrom(u.name.c_str(), u.uid + 1, u.gid);
  EXPECT_NE(map(other_uid, 0, "").find("3867-829 The mapped user name " + u.name + " for job node1.1 is not a valid user"),
            std::string::npos);
  EXPECT_EQ(other_uid->job()->credential(), nullptr);
  // Name and ids all agree with the local root here, so the refusal comes from its being root and
  // not from a mismatch.
  ScheddJob* root = jobFrom("root", 0, 0);
  EXPECT_NE(map(root, 0, "").find("3867-829"), std::string::npos);
  EXPECT_EQ(root->job()->credential(), nullptr);
  for (ScheddJob* j : {same, other_uid, root}) j->rel_ref("test");
}

// Configures a mapper so that the mapped name decides. The tests pass the exit's result, name and
// message straight to map(), so what /bin/true would print does not matter.
class MappedCredentialTest : public MapCredentialTest {
 protected:
  std::string extraConfig() override { return "CLUSTER_USER_MAPPER = /bin/true\n"; }
  void TearDown() override {
    // The lookup is set through a free function and outlives the daemon of one test. Resetting it
    // here also covers a test that an ASSERT ended early.
    vd_schedd::setCredentialLookup(nullptr);
    MapCredentialTest::TearDown();
  }
};

TEST_F(MappedCredentialTest, TheMappedUserRunsTheJobAndEveryFailureRefusesIt) {
  const vd_test::TestUser& u = vd_test::testUser(1);
  // These ids differ from the mapped user's, so the uid check below shows that the job takes the
  // local user's identity and not the one it brought.
  ScheddJob* j = jobFrom("remote-user", 4242, 4242);
  EXPECT_EQ(map(j, 0, u.name.c_str()), "");
  // Stops the test here on null, since the next lines dereference the credential.
  ASSERT_NE(j->job()->credential(), nullptr);
  EXPECT_EQ(std::string(j->job()->credential()->userName().c_str()), u.name);
  EXPECT_EQ(j->job()->credential()->uid(), u.uid);

  const struct {
    const char* what;
    int result;
    const char* mapped;
    const char* message;
    // Makes the lookup itself fail, which must refuse the job with the same 3867-829 text as an
    // unknown name.
    bool failLookup;
    const char* refusal;
  } kCases[] = {
      {"an unknown user", 0, "no-such-user-here", "", false, "3867-829 The mapped user name no-such-user-here"},
      {"root", 0, "root", "", false, "3867-829 The mapped user name root"},
      {"a failed lookup", 0, "vdtest1", "", true, "3867-829 The mapped user name vdtest1"},
      {"a failed exit", -1, "", "3867-832 The user mapper program failed\n", false, "3867-832 The user mapper"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // A new job for each row, so that its null credential is the outcome of this mapping alone.
    ScheddJob* refused = jobFrom("remote-user", 4242, 4242);
    vd_schedd::CredentialLookup failing = [](Credential&, const string&) { return -1; };
    // Set on every pass: null puts the normal lookup back, so the failing one does not carry over
    // into the row after it.
    vd_schedd::setCredentialLookup(c.failLookup ? failing : nullptr);
    EXPECT_NE(map(refused, c.result, c.mapped, c.message).find(c.refusal), std::string::npos);
    EXPECT_EQ(refused->job()->credential(), nullptr);
    refused->rel_ref("test");
  }
  vd_schedd::setCredentialLookup(nullptr);
  j->rel_ref("test");
}

}  // namespace
