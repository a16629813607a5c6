// What a step's change tells its user, in process: the mail decision over
// every notification setting and kind of end, the mail's addressing and
// body, the mail program's argument vector through the delivery thread,
// the Globus log line (as the owner, never through a link), and the
// tracker program (as the owner, killed when it outlives its bound).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "schedd/mail_delivery.h"
#include "schedd/tests/schedd_test_support.h"
#include "tests/support/reaper.h"
#include "tests/support/test_users.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_vars.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/tests/log/log_test_support.h"
#include "schedd/tests/failing_tracker.h"

namespace {

using schedd_test::DaemonTest;
using schedd_test::makeJob;
using schedd_test::TestDaemon;

// What is left of a mail after MailDaemon has deleted it: copies of its addresses and full text,
// which the tests compare.
struct SentMail {
  std::vector<std::string> addresses;
  std::string text;
};

// Records each mail instead of sending it, unless told to deliver.
class MailDaemon : public TestDaemon {
 public:
  // Takes over the mail in both modes: a real delivery passes it on to LmDaemon, otherwise it is
  // copied into sent and deleted here. A mailer that is not a LocalMailer is recorded with empty
  // fields, so the number of mails still comes out right.
  void handOverMail(Mailer* m) override {
    if (deliverForReal) {
      LmDaemon::handOverMail(m);
      return;
    }
    std::lock_guard<std::mutex> g(mu);
    LocalMailer* lm = dynamic_cast<LocalMailer*>(m);
    sent.push_back({lm ? lm->addresses() : std::vector<std::string>{}, lm ? lm->text() : std::string()});
    delete m;
  }
  int trackerBoundMs() override { return boundMs; }
  TrackerProcess* newTrackerProcess(const string& owner) override;
  bool deliverForReal = false;
  // Makes newTrackerProcess return a FailingTracker. It must be set before the notify that starts
  // the tracker.
  bool trackerCannotTakeOwner = false;
  // How long a tracker may run, in milliseconds. One minute is far more than the short scripts
  // here need; the test of the bound lowers it to 500.
  int boundMs = 60000;
  std::vector<SentMail> sent;
};

TrackerProcess* MailDaemon::newTrackerProcess(const string& owner) {
  if (trackerCannotTakeOwner) return new schedd_test::FailingTracker(owner);
  return LmDaemon::newTrackerProcess(owner);
}

// A file that does not exist reads as an empty string, so a test can poll for output before the
// program has created the file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls every 10 ms until done() holds, and gives false once the time is up. The condition is
// tested before the clock, so it is tried at least once, and the steady clock keeps the limit
// right when the system time is set.
template <typename F>
bool waitFor(F done, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs the base fixture with a MailDaemon in place of its daemon. stepOf makes a step, notify
// reports a change of it, and the test then reads sent or the files in work_. The step records
// stay referenced in held_ until releaseSteps.
class UserMailTest : public DaemonTest {
 protected:
  void SetUp() override {
    VD_REQUIRE_FIXTURE(vd_test::ensureTestUsers());
    // The process id keeps test programs that run at the same time out of each other's directory.
    work_ = std::string("/tmp/vdusermail.") + std::to_string(getpid());
    mkdir(work_.c_str(), 0777);
    // mkdir's mode is cut by the umask, so it is set again. The step's owner, a different user,
    // must be able to write here.
    chmod(work_.c_str(), 0777);
    // Comes after the directory is made, because extraConfig writes the mail script into it.
    DaemonTest::SetUp();
    // The base's daemon gives way to a MailDaemon. daemon_ and mail_daemon_ then name the same
    // object, and the new one needs the spool directory set again.
    delete daemon_;
    mail_daemon_ = new MailDaemon();
    daemon_ = mail_daemon_;
    daemon_->setSpool(spool_);
  }
  void TearDown() override {
    // Lets the delivery thread finish first, since the mail program writes into work_, which is
    // removed below. daemon_ may be null if SetUp stopped early.
    if (daemon_) daemon_->mailDelivery().drain(10000);
    DaemonTest::TearDown();
    std::string cmd = "rm -rf " + work_;
    if (system(cmd.c_str()) != 0) ADD_FAILURE() << cmd;
  }
  // Stands a shell script in for the mail program and names it in the MAIL setting.
  std::string extraConfig() override {
    std::string script = work_ + "/mail.sh";
    FILE* f = fopen(script.c_str(), "w");
    if (f) {
      // The script writes its own path and then each argument on a line of its own to args.<pid>,
      // and its standard input to body.<pid>. The shell's $$ keeps two runs from writing to the
      // same file.
      fprintf(f, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do echo \"$a\"; done > %s/args.$$\ncat > %s/body.$$\n",
              work_.c_str(), work_.c_str());
      fclose(f);
    }
    chmod(script.c_str(), 0755);
    return "MAIL = " + script + "\n";
  }
  // A one-step job of vdtest1 on node1, in the trees; its step record.
  ScheddStep* stepOf(int number, int notification, const char* name = "myjob") {
    LmJob* j = makeJob(number, {STATE_RUNNING}, 0, {"node1"});
    j->setName(string(name));
    j->submitHost() = "node1";
    // A fixed time, from which the completion mail's real time is worked out.
    j->setQueueTime(1700000000);
    const vd_test::TestUser& u = vd_test::testUser(0);
    Credential* c = new Credential();
    c->setIdentity(string(u.name.c_str()), u.uid, string(u.name.c_str()), u.gid);
    // Set before insertJob, which looks at the owner's identity when the job enters.
    j->setCredential(c);
    UiLink<JobStep>* cur = nullptr;
    JobStep* s = j->firstStep(cur);
    s->stepVars().setNotification(notification);
    EXPECT_EQ(daemon_->insertJob(j, 0), 0);
    ScheddStep* r = daemon_->findStep(s->id(), "test");
    EXPECT_NE(r, nullptr);
    held_.push_back(r);
    return r;
  }
  // notifyUser as the state machine calls it, under the step's lock.
  void notify(ScheddStep* s, int mail, int state) {
    // Held for the whole of notifyUser, so anything slow in there would keep others from the step.
    vd::ValueLockGuard g(s->stepLock, vd::LockMode::kWrite, "test", "ScheddStep lock");
    s->step()->setState(state);
    daemon_->notifyUser(s, mail, state);
  }
  // Gives back one reference for each stepOf. The list is cleared, so a second call releases
  // nothing twice.
  void releaseSteps() {
    for (ScheddStep* s : held_) s->rel_stepRef("test");
    held_.clear();
  }

  std::string work_;
  MailDaemon* mail_daemon_ = nullptr;
  std::vector<ScheddStep*> held_;
};

// Runs 5 settings against 8 kinds of end, 40 steps in all, each a fresh one so that no flag, code
// or message carries over to the next case.
TEST_F(UserMailTest, EachNotificationSettingMailsTheEndsItAsksFor) {
  enum End { kExit0, kExit1, kSignal9, kNotRun, kRemovedRunning, kCancelledAtRejectLimit, kRemovedIdle, kForced };
  struct EndCase {
    End end;
    const char* name;
  };
  const EndCase kEnds[] = {{kExit0, "exit 0"},
                           {kExit1, "exit 1"},
                           {kSignal9, "killed by signal 9"},
                           {kNotRun, "not run"},
                           {kRemovedRunning, "removed while running"},
                           {kCancelledAtRejectLimit, "cancelled at the reject limit"},
                           {kRemovedIdle, "removed while idle"},
                           {kForced, "forced update"}};
  // Rows: always, error, start, never, complete; columns in kEnds order.
  const bool kMail[5][8] = {
      {true, true, true, true, true, true, false, true},
      {false, false, true, true, false, true, false, true},
      {false, false, false, false, false, false, false, false},
      {false, false, false, false, false, false, false, false},
      {true, true, true, true, false, true, false, true},
  };
  int number = 1;
  for (int notification = 0; notification < 5; notification++) {
    for (int e = 0; e < 8; e++) {
      SCOPED_TRACE(std::string("notification ") + std::to_string(notification) + ", " + kEnds[e].name);
      ScheddStep* s = stepOf(number++, notification);
      Step* st = s->step();
      // sent keeps growing over the cases, so only its increase says whether this one mailed.
      size_t before = mail_daemon_->sent.size();
      switch (kEnds[e].end) {
        case kExit0:
          st->setCompletionCode(0);
          notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
          break;
        case kExit1:
          // The code is in wait status form: the exit code sits in the second byte, so exit 1 is
          // 256.
          st->setCompletionCode(1 << 8);
          notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
          break;
        case kSignal9:
          // In a wait status the low bits hold the signal, so a plain 9 means killed by signal 9
          // and not exit 9.
          st->setCompletionCode(9);
          notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
          break;
        case kNotRun:
          notify(s, LmDaemon::MAIL_CANNOT_RUN, STATE_NOT_RUN);
          break;
        case kRemovedRunning:
          notify(s, LmDaemon::MAIL_ENDED, STATE_REMOVED);
          break;
        case kCancelledAtRejectLimit:
          notify(s, LmDaemon::MAIL_MAX_REJECTS, STATE_REMOVED);
          break;
        case kRemovedIdle:
          // The flag is all that tells this case from a removal while running: mail kind and state
          // are the same in both.
          s->setFlag(SSTEP_REMOVING);
          notify(s, LmDaemon::MAIL_ENDED, STATE_REMOVED);
          break;
        case kForced:
          // The error message on the machine status is what sets this apart from a plain removal,
          // and it brings the mail under the error and complete settings as well.
          s->machineStatus(0)->setMessage(string("forced to Removed"), Status::MSG_ERROR);
          notify(s, LmDaemon::MAIL_ENDED, STATE_REMOVED);
          break;
      }
      EXPECT_EQ(mail_daemon_->sent.size() - before, kMail[notification][e] ? 1u : 0u);
    }
  }
  releaseSteps();
}

TEST_F(UserMailTest, TheMailGoesToTheOwnerOrNotifyUserWithTheJobNameAsItsOnlySubjectLine) {
  // The name holds a line end followed by what would read as a header of its own. The carriage
  // return and newline must come out as a single space, so that the rest stays within the subject
  // line.
  ScheddStep* s = stepOf(1, 0, "name\r\nBcc: victim@example.org");
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  ASSERT_EQ(mail_daemon_->sent.size(), 1u);
  SentMail m = mail_daemon_->sent[0];
  ASSERT_EQ(m.addresses.size(), 1u);
  // Position 0 means that the address begins with the owner's name; what follows it is left open.
  EXPECT_EQ(m.addresses[0].find(vd_test::testUser(0).name), 0u) << m.addresses[0];
  EXPECT_NE(m.text.find("Subject: name Bcc: victim@example.org\n"), std::string::npos) << m.text;
  EXPECT_EQ(m.text.find("\nBcc:"), std::string::npos) << m.text;

  ScheddStep* t = stepOf(2, 0);
  // A notify user replaces the owner instead of joining him: the list below has this one address
  // only.
  dynamic_cast<JobStep*>(t->step())->stepVars().notifyUser() = "ops@example.org";
  notify(t, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  ASSERT_EQ(mail_daemon_->sent.size(), 2u);
  EXPECT_EQ(mail_daemon_->sent[1].addresses, (std::vector<std::string>{"ops@example.org"}));
  EXPECT_NE(mail_daemon_->sent[1].text.find("Subject: myjob\n"), std::string::npos);
  releaseSteps();
}

TEST_F(UserMailTest, TheCompletionBodyNamesTheStepItsTimesAndTheRealTime) {
  ScheddStep* s = stepOf(1, 0);
  Step* st = s->step();
  st->setStartTime(1700000100);
  // stepOf queued the job at 1700000000, so the real time is 86400 + 3600 + 60 + 1 = 90061
  // seconds, printed as 1 day 01:01:01. It counts from queueing: from the start time, 100 seconds
  // later, it would be 1 00:59:21.
  st->setCompletionDate(1700000000 + 86400 + 3600 + 60 + 1);
  s->machineStatus(0)->setMessage(string("the step ended"), Status::MSG_INFO);
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  ASSERT_EQ(mail_daemon_->sent.size(), 1u);
  // A reference into the vector, good only as long as no further mail is recorded.
  const std::string& t = mail_daemon_->sent[0].text;
  EXPECT_NE(t.find("\nInteractive Vandrel Job Step: node1.1.0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\tState for machine: node1\n\tthe step ended\n"), std::string::npos) << t;
  EXPECT_NE(t.find("This job step was dispatched to run 0 time(s).\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Submitted at: "), std::string::npos) << t;
  EXPECT_NE(t.find("Started at: "), std::string::npos) << t;
  EXPECT_NE(t.find("Completed at: "), std::string::npos) << t;
  EXPECT_NE(t.find("               Real Time:   1 01:01:01\n"), std::string::npos) << t;
  EXPECT_NE(t.find("     Total Starter Time:   0 00:00:00\n"), std::string::npos) << t;
  releaseSteps();
}

TEST_F(UserMailTest, TheRejectLimitBodiesSayCanceledOrHeld) {
  ScheddStep* s = stepOf(1, 1);
  s->setRejectCount(3);
  // Both mails have the same kind, and the state picks the body: STATE_REMOVED reports a canceled
  // step and asks to resubmit, STATE_REJECTED reports a user hold and names vdhold. Setting 1,
  // error, lets both through.
  notify(s, LmDaemon::MAIL_MAX_REJECTS, STATE_REMOVED);
  ScheddStep* h = stepOf(2, 1);
  h->setRejectCount(3);
  notify(h, LmDaemon::MAIL_MAX_REJECTS, STATE_REJECTED);
  ASSERT_EQ(mail_daemon_->sent.size(), 2u);
  const std::string& c = mail_daemon_->sent[0].text;
  EXPECT_NE(c.find("Step node1.1.0 has been canceled because it has been rejected 3 time(s).\n"), std::string::npos)
      << c;
  EXPECT_NE(c.find("Please resubmit the job.\n"), std::string::npos) << c;
  const std::string& u = mail_daemon_->sent[1].text;
  EXPECT_NE(u.find("Step node1.2.0 has been put on user hold because it has been rejected 3 time(s).\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("Use vdhold to release the job.\n"), std::string::npos) << u;
  releaseSteps();
}

TEST_F(UserMailTest, TheDeliveryThreadRunsTheMailProgramWithTheOwnerAsItsOnlyAddress) {
  mail_daemon_->deliverForReal = true;
  ScheddStep* s = stepOf(1, 0);
  // A user of this machine is addressed by the plain name.
  s->step()->job()->submitHost() = "localhost";
  s->step()->setCompletionDate(1700000600);
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  // Given back before the mail is known to be out, so the mail has to carry its text and address
  // itself and not read them from the step later.
  releaseSteps();
  // A result of 1 means that the queue ran empty in time. Only then are the script's files
  // complete.
  ASSERT_EQ(daemon_->mailDelivery().drain(30000), 1);
  std::string args, body;
  for (const char* kind : {"args", "body"}) {
    // The file names end in the script's process id, which the test does not know, so the shell's
    // pattern finds them.
    std::string cmd = "cat " + work_ + "/" + kind + ".* 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    size_t n;
    std::string out;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    (std::string(kind) == "args" ? args : body) = out;
  }
  // The first line is the script's own path. The "--" ends the options, so what follows can only
  // be taken as an address. Comparing the whole text also shows that there is no second address
  // and that the program ran once.
  EXPECT_EQ(args, work_ + "/mail.sh\n-oi\n--\n" + vd_test::testUser(0).name + "\n");
  EXPECT_NE(body.find("Completed at: "), std::string::npos) << body;
}

// A mail that counts its send and its end; `hold`, while true, keeps its
// send from finishing (at most 30 s).
class CountingMailer : public Mailer {
 public:
  // The counters belong to the test and must outlive the mailer, which holds references to them. A
  // null hold means that the send finishes at once.
  CountingMailer(std::atomic<int>& sending, std::atomic<int>& sent, std::atomic<int>& deleted,
                 const std::atomic<bool>* hold)
      : sending_(sending), sent_(sent), deleted_(deleted), hold_(hold) {}
  // Counts every mail that is deleted, sent or not; set against sent_, it shows which ones were
  // dropped.
  ~CountingMailer() override { ++deleted_; }
  int initialize(const string&, const string&, const string&) override { return 1; }
  int send() override {
    // Raised before the wait, so the test can see that a send has begun; sent_ follows only when
    // it is through.
    ++sending_;
    waitFor([this] { return !hold_ || !*hold_; });
    ++sent_;
    return 0;
  }

 protected:
  void appendText(const string&) override {}

 private:
  std::atomic<int>& sending_;
  std::atomic<int>& sent_;
  std::atomic<int>& deleted_;
  const std::atomic<bool>* hold_;
};

// Destroying the delivery while its thread sends: the destructor waits for
// that mail to be finished and for the thread to end, and deletes the mail
// still queued unsent; the thread touches nothing of the object after.
TEST_F(UserMailTest, ADeliveryDestroyedWhileItSendsFinishesThatMailAndDropsTheQueued) {
  std::atomic<int> sending{0}, sent{0}, deleted{0};
  std::atomic<bool> hold{true};
  auto* delivery = new MailDelivery();
  // The first mail blocks the thread in its send, which keeps the second one in the queue until
  // the delivery is destroyed.
  delivery->deliver(new CountingMailer(sending, sent, deleted, &hold));
  delivery->deliver(new CountingMailer(sending, sent, deleted, nullptr));
  ASSERT_TRUE(waitFor([&] { return sending == 1; }));
  // The mail being sent still counts as pending, along with the one queued behind it.
  EXPECT_EQ(delivery->pending(), 2);
  // The held send ends once the destructor has taken the queued mail.
  std::thread release([&] {
    // pending falls from 2 to 1 when the destructor takes the queued mail. Letting go earlier
    // could give the thread time to send it. The object still exists while this polls, as its
    // destructor cannot return before the held send ends.
    waitFor([&] { return delivery->pending() == 1; });
    hold = false;
  });
  // Blocks until the send is through, so the thread that ends the hold has to be running already.
  delete delivery;
  release.join();
  // One mail sent but two deleted: the queued one went without its send ever being called.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(deleted, 2);

  // A thread that waits for mail ends with the object too.
  delivery = new MailDelivery();
  delivery->deliver(new CountingMailer(sending, sent, deleted, nullptr));
  // sent reaches 2 while the mail is still pending, so both conditions are needed to know that the
  // thread is back to waiting.
  ASSERT_TRUE(waitFor([&] { return sent == 2 && delivery->pending() == 0; }));
  delete delivery;
  EXPECT_EQ(deleted, 3);
}

TEST_F(UserMailTest, AnInteractiveJobsStepGetsNoMailNoTrackerAndNoGlobusLine) {
  ScheddStep* s = stepOf(1, 0);
  // This alone makes the job interactive. Setting 0 would otherwise mail this end, and the two
  // variables below do produce a line in the Globus test.
  s->step()->job()->setApi(1, 9999);
  std::string log = work_ + "/globus.log";
  Vector<string>& env = dynamic_cast<JobStep*>(s->step())->stepVars().environment();
  env.insert(string("GLOBUS_NOTIFY_USER=YES"));
  env.insert(string("GLOBUS_LOG=") + string(log.c_str()));
  s->step()->setTracker(string((work_ + "/none").c_str()));
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  EXPECT_TRUE(mail_daemon_->sent.empty());
  struct stat st;
  // stat fails because the log was never created.
  EXPECT_NE(stat(log.c_str(), &st), 0);
  s->step()->job()->setApi(0, 0);
  releaseSteps();
}

TEST_F(UserMailTest, TheGlobusLineIsAppendedAsTheOwnerAndNeverThroughALink) {
  std::string dir = work_ + "/globus";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  // The log is created with the owner's rights, so the directory must be open to that user
  // whatever the umask took off.
  chmod(dir.c_str(), 0777);
  std::string log = dir + "/job.log";
  ScheddStep* s = stepOf(1, 3);
  Vector<string>& env = dynamic_cast<JobStep*>(s->step())->stepVars().environment();
  env.insert(string("GLOBUS_NOTIFY_USER=YES"));
  env.insert(string("GLOBUS_LOG=") + string(log.c_str()));
  s->step()->setCompletionCode(0);
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  std::string line = slurp(log);
  std::string expected = ";node1.1.0;8;0\n";
  // Stops a shorter line here; the subtraction below would wrap around and make substr throw.
  ASSERT_GE(line.size(), expected.size()) << line;
  // Only the start and the tail of the line are compared, as the part between them is not fixed by
  // the test.
  EXPECT_EQ(line.substr(0, 4), "001;");
  EXPECT_EQ(line.substr(line.size() - expected.size()), expected);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // The new file belongs to the user whose rights created it, which shows that the write was not
  // made with the daemon's own.
  EXPECT_EQ(st.st_uid, vd_test::testUser(0).uid);
  // Notification "never": the line is written, no mail.
  EXPECT_TRUE(mail_daemon_->sent.empty());

  std::string victim = work_ + "/rootfile";
  { std::ofstream(victim) << "root's own\n"; }
  // Open to everybody, so permissions cannot be what keeps the text unchanged: only refusing to
  // follow the link can.
  chmod(victim.c_str(), 0666);
  ASSERT_EQ(unlink(log.c_str()), 0);
  // The link takes the very path that GLOBUS_LOG names, so the second notify meets it where the
  // first one found no file.
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  EXPECT_EQ(slurp(victim), "root's own\n");
  releaseSteps();
}

// Adds tracker scripts to the mail fixture. The tests give steps the setting 3, never, so that a
// change starts the tracker without a mail.
class TrackerTest : public UserMailTest {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    std::string path = work_ + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
      fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
      fclose(f);
    }
    chmod(path.c_str(), 0755);
    return path;
  }
  vd_test::ReaperThread reaper_;
};

TEST_F(TrackerTest, TheTrackerRunsAsTheOwnerWithTheStepsStateForEachChange) {
  std::string out = work_ + "/tracked";
  // Writes the user id it runs under and its first four arguments, so one line shows both the
  // identity and the argument order: step id, tracker arguments, state, completion code. It also
  // writes to standard error, which must not disturb the run.
  std::string tracker = script("tracker.sh", "echo \"$(id -u) $1 $2 $3 $4\" >> " + out + "\necho noted >&2");
  ScheddStep* s = stepOf(1, 3);
  s->step()->setTracker(string(tracker.c_str()));
  s->step()->setTrackerArgs("extra");
  notify(s, LmDaemon::MAIL_STARTED, STATE_RUNNING);
  // Trackers run beside the caller. Without this wait the second could append its line before the
  // first and the comparison would fail.
  ASSERT_TRUE(waitFor([&] { return slurp(out).size() > 0; })) << "the first tracker never ran";
  // The tracker gets the raw wait status, 256 for exit 1, and not the decoded exit code.
  s->step()->setCompletionCode(256);
  notify(s, LmDaemon::MAIL_ENDED, STATE_COMPLETED);
  std::string uid = std::to_string(vd_test::testUser(0).uid);
  std::string expected = uid + " node1.1.0 extra Running 0\n" + uid + " node1.1.0 extra Completed 256\n";
  ASSERT_TRUE(waitFor([&] { return slurp(out) == expected; })) << slurp(out);
  releaseSteps();
}

TEST_F(TrackerTest, ATrackerThatNeverEndsIsKilledAfterItsBound) {
  // Set before the notify, so that this tracker is stopped after half a second.
  mail_daemon_->boundMs = 500;
  std::string pidFile = work_ + "/tracker.pid";
  // Leaves its process id in a file for the test and then writes to standard error about ten times
  // a second, so the bound must hold even while output keeps coming.
  std::string tracker = script("forever.sh", "echo $$ > " + pidFile + "\nwhile :; do echo tick >&2; sleep 0.1; done");
  ScheddStep* s = stepOf(1, 3);
  s->step()->setTracker(string(tracker.c_str()));
  // Read before the tracker starts, as a run holds a reference on its step until it is over.
  int refs = s->display_ref();
  auto start = std::chrono::steady_clock::now();
  notify(s, LmDaemon::MAIL_STARTED, STATE_RUNNING);
  // The step's own thread never waits for the tracker.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ASSERT_TRUE(waitFor([&] { return slurp(pidFile).size() > 0; })) << "the tracker never started";
  pid_t pid = atoi(slurp(pidFile).c_str());
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for still
  // does, so this passes only after it has been reaped as well.
  ASSERT_TRUE(waitFor([&] { return kill(pid, 0) != 0; })) << "the tracker outlived its bound";
  // Its step reference went with it.
  ASSERT_TRUE(waitFor([&] { return s->display_ref() == refs; })) << s->display_ref() << " against " << refs;
  releaseSteps();
}

// A tracker child that cannot become the owner exits without running the
// program, and what it wrote on its way out reaches the daemon's log.
TEST_F(TrackerTest, ATrackerThatCannotTakeTheOwnerSaysSoInTheLog) {
  // Set up before the notify, so that no line of the tracker's run is missed.
  vd_test::ScopedLogCapture log(D_ALWAYS);
  mail_daemon_->trackerCannotTakeOwner = true;
  std::string ran = work_ + "/ran";
  // The program's only effect is this file, so its absence proves that the program did not run.
  std::string tracker = script("tracker.sh", "touch " + ran);
  ScheddStep* s = stepOf(1, 3);
  s->step()->setTracker(string(tracker.c_str()));
  int refs = s->display_ref();
  notify(s, LmDaemon::MAIL_STARTED, STATE_RUNNING);
  // Errno 1 is EPERM, the answer to a process that may not change its user.
  const std::string why = "\tError: cannot set user to " + vd_test::testUser(0).name + ". errno = 1\n";
  EXPECT_TRUE(waitFor([&] { return log.count(why) == 1; })) << log.text();
  EXPECT_EQ(log.count("Output from monitor program:\n"), 1u) << log.text();
  // The run is over once its step reference is back.
  EXPECT_TRUE(waitFor([&] { return s->display_ref() == refs; })) << s->display_ref() << " against " << refs;
  struct stat st;
  // Looked at only after the step reference is back, since an earlier check could pass simply
  // because the program had not got that far.
  EXPECT_NE(stat(ran.c_str(), &st), 0) << "the program ran";
  releaseSteps();
}

}  // namespace
