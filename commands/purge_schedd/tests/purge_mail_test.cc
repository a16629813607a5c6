// The mail a purged step's owner gets, byte for byte as it goes to the mail
// program, with and without the built catalogue: who is mailed, the
// heading with and without a master task, the start line, and the run
// time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>

#include "commands/purge_schedd/purge_mail.h"
#include "commands/purge_schedd/purge_records.h"
#include "vdapi/log/printer.h"
#include "vdapi/mail/local_mailer.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/job.h"
#include "vdapi/model/node.h"
#include "vdapi/model/step_list.h"
#include "vdapi/model/task.h"
#include "vdapi/model/task_vars.h"

namespace {

// 2026-12-27 08:00:00 UTC.
constexpr int kSubmitted = 1798358400;

// The defaults describe a step whose owner is mailed, so each case below changes just one field
// and its result can be put down to that field.
struct StepSpec {
  int notification = NOTIFY_ALWAYS;
  const char* notifyUser = "";
  bool masterTask = true;
  bool rebuilt = false;
  bool api = false;
  int started = kSubmitted + 60;
  // Counted from submission, not from the start: 86400 + 3600 + 60 + 1 = 90061 seconds.
  int ended = kSubmitted + 86400 + 3600 + 60 + 1;  // 1 day 1:01:01 later
};

// A job of node2 submitted from node1 by vdtest1, its one step as `spec`
// says. The caller deletes the job (and with it the step).
Job* jobWith(const StepSpec& spec, PurgeStep** step) {
  Job* job = new Job();
  job->setScheddHost(string("node2"));
  job->setNumber(12);
  job->setName(string("sleeper"));
  job->submitHost() = "node1.example";
  job->setQueueTime(kSubmitted);
  if (spec.api) job->setApi(1, 9700);
  auto* cred = new Credential();
  cred->setIdentity(string("vdtest1"), 4001, string("vdtest1"), 4001);
  job->setCredential(cred);
  auto* s = static_cast<PurgeStep*>(PurgeStep::createPurgeStep());
  s->setId(string("node2.12.0"));
  s->stepVars().setNotification(spec.notification);
  s->stepVars().notifyUser() = spec.notifyUser;
  s->setReconstructed(spec.rebuilt ? 1 : 0);
  s->setDispatchCount(1);
  s->setStartTime(spec.started);
  s->setCompletionDate(spec.ended);
  // Without a master task the step gets no node at all, which is what brings out the "Interactive"
  // heading without the executable lines.
  if (spec.masterTask) {
    Node* node = new Node();
    Task* master = new Task();
    master->parallelType(Task::MASTER);
    master->taskVars().executable(string("/home/vdtest1/sleeper.sh"));
    master->taskVars().execArgs() = "600 quietly";
    node->addTask(master);
    s->nodes().append(node);
  }
  job->stepList().addStep(s);
  *step = s;
  return job;
}

// With notifyUser empty, the addressee is the credential's user at the submitting host,
// node1.example, and not at the schedd host node2. The subject is the job's name.
const char kHeaders[] =
    "From: vandl\n"
    "To: vdtest1@node1.example\n"
    "Subject: sleeper\n"
    "\n";
const char kHeading[] =
    "\n"
    "Vandrel Job Step: node2.12.0\n"
    "\tExecutable: /home/vdtest1/sleeper.sh\n"
    "\tExecutable arguments: 600 quietly\n";
const char kDispatched[] = "This job step was dispatched to run 1 time(s).\n";
const char kSubmittedLine[] = "Submitted at: Sun Dec 27 08:00:00 2026\n";
const char kStarted[] = "Started at: Sun Dec 27 08:01:00 2026\n";
// The real time runs from submission to the end, 90061 seconds or 1 01:01:01; from the start a
// minute later it would be 1 01:00:01. That is why the step that never started can share this
// text.
const char kEnd[] =
    "The job step was canceled by the Vandrel administrator at: Mon Dec 28 09:01:01 2026\n"
    "\n"
    "Exited at: Mon Dec 28 09:01:01 2026\n"
    "               Real Time:   1 01:01:01\n";

struct Case {
  const char* name;
  StepSpec spec;
  std::string want;  // "" : no mail
};

std::vector<Case> cases() {
  std::string full = std::string(kHeaders) + kHeading + kDispatched + kSubmittedLine + kStarted + kEnd;
  std::vector<Case> out;
  out.push_back({"notification always", {}, full});
  StepSpec never;
  never.notification = NOTIFY_NEVER;
  out.push_back({"notification never", never, ""});
  StepSpec complete;
  complete.notification = NOTIFY_COMPLETE;
  out.push_back({"notification complete (the default)", complete, ""});
  StepSpec other;
  other.notifyUser = "alice@elsewhere.example";
  std::string toAlice = full;
  toAlice.replace(toAlice.find("vdtest1@node1.example"), 21, "alice@elsewhere.example");
  out.push_back({"notify_user set", other, toAlice});
  StepSpec rebuilt;
  rebuilt.rebuilt = true;
  out.push_back({"a step rebuilt from the machines", rebuilt, ""});
  StepSpec api;
  api.api = true;
  out.push_back({"a job with an API process", api, ""});
  StepSpec interactive;
  interactive.masterTask = false;
  out.push_back({"no master task", interactive,
                 std::string(kHeaders) + "\nInteractive Vandrel Job Step: node2.12.0\n" + kDispatched +
                     kSubmittedLine + kStarted + kEnd});
  StepSpec unstarted;
  unstarted.started = 0;
  // Only the "Started at" line drops out when the start time is 0.
  out.push_back({"never started", unstarted, std::string(kHeaders) + kHeading + kDispatched + kSubmittedLine + kEnd});
  return out;
}

// The parameter says whether the built message catalogue is loaded. Both runs compare with the
// same texts, so the defaults in the code and the catalogue have to agree byte for byte; a change
// to one needs the same change in the other.
class PurgeMailTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The expected dates are written in UTC. tzset makes the C library take up the new zone before
    // any time is formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    printer_ = new VdPrinter(nullptr, D_ALWAYS);
    if (GetParam()) {
      // A failure here leaves SetUp before the printer is installed and skips the test body, but
      // TearDown still runs and deletes the printer.
      ASSERT_EQ(printer_->catalog(VD_BUILT_CATALOGUE, "vdpurgeschedd", 0), 0);
    }
    Printer::setDefPrinter(printer_);
  }
  void TearDown() override {
    // The default is cleared first, so that it does not point to a deleted printer.
    Printer::setDefPrinter(nullptr);
    delete printer_;
  }
  Printer* printer_ = nullptr;
};

TEST_P(PurgeMailTest, EachCaseGivesItsMailOrNone) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    PurgeStep* step = nullptr;
    Job* job = jobWith(c.spec, &step);
    LocalMailer mail;
    bool sent = purge::composeMail(*step, purge::kMailJobCompletion, purge::kStepRemoved, mail);
    // An empty expected text stands for no mail, so the return value is checked in each case and
    // the text only when a mail was composed.
    EXPECT_EQ(sent, !c.want.empty());
    if (sent) {
      EXPECT_EQ(mail.text(), c.want);
    }
    // Deletes the step too, so step must not be used after this.
    delete job;
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCatalogue, PurgeMailTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           // The names replace the default numeric suffixes in the test list;
                           // googletest accepts only letters, digits and underscores in them.
                           return i.param ? std::string("BuiltCatalogue") : std::string("Defaults");
                         });

}  // namespace
