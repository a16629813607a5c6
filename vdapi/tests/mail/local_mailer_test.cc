/*
 * Tests the path of a mail from recipient text to delivery. LocalMailer runs a shell script that
 * records its arguments, input and uid, so the tests see what a mail program would get; the
 * address and header functions are checked directly. RemoteMailer and ForwardMailer hand their
 * texts to a route function instead, here one that stores them in a global. Where a mail is sent,
 * initialize() comes first, then any body lines, then send(). The mail program, sender and route
 * are shared settings that are reset afterwards.
 */
#include "vdapi/mail/local_mailer.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_users.h"
#include "vdapi/mail/cluster_mailer.h"
#include "vdapi/mail/mail_address.h"
#include "vdapi/mail/mail_config.h"
#include "vdapi/mail/tail_log.h"

namespace {

// getline drops the line ends, and a final newline adds no empty element; an empty text gives an
// empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// A mail program that records its arguments (one a line), its standard
// input and its uid, then exits with the code given.
class CaptureMail : public vd_test::TestUsersTest {
 protected:
  void SetUp() override {
    vd_test::TestUsersTest::SetUp();
    // A skip inside the base SetUp() does not leave this function, so it has to stop here before
    // it uses a test user.
    if (IsSkipped()) return;
    vd::setMailFrom(vd_test::testUser(0).name.c_str());
    useExitCode(0);
  }
  void TearDown() override {
    vd::setMailProgram(nullptr);
    vd::setMailFrom(nullptr);
  }
  // The script empties argv, then appends $0 and the arguments one a line, which is why the
  // expected vectors begin with program_. It exits last, so input and uid are recorded even for a
  // failing code.
  void useExitCode(int code) {
    std::string d = dir_.path();
    std::string script = "#!/bin/sh\n: > " + d + "/argv\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\" >> " + d +
                         "/argv; done\ncat > " + d + "/stdin\nid -u > " + d + "/uid\nexit " + std::to_string(code) +
                         "\n";
    program_ = dir_.write("capture-mail", script, 0755);
    vd::setMailProgram(program_.c_str());
  }
  std::vector<std::string> argv() const { return lines(vd_test::TempDir::read(dir_.file("argv"))); }
  std::string input() const { return vd_test::TempDir::read(dir_.file("stdin")); }
  std::vector<std::string> headers() const {
    std::vector<std::string> out;
    for (const std::string& l : lines(input())) {
      if (l.empty()) break;
      out.push_back(l);
    }
    return out;
  }

  vd_test::TempDir dir_;
  std::string program_;
};

TEST_F(CaptureMail, TheProgramGetsAnArgumentVectorAndTheLibrarysHeaders) {
  LocalMailer mail;
  EXPECT_EQ(mail.initialize("alice bob ", "", "Vandrel Problem\n"), 2);
  mail.append_line("%s\n", "first line");
  mail.append_line("%d.\n", 42);
  ASSERT_EQ(mail.send(), 0);
  // The -- ends the options, so a recipient cannot be taken for one.
  EXPECT_EQ(argv(), (std::vector<std::string>{program_, "-oi", "--", "alice", "bob"}));
  EXPECT_EQ(input(),
            "From: " + vd_test::testUser(0).name + "\nTo: alice, bob\nSubject: Vandrel Problem\n\nfirst line\n42.\n");
  // Run as root, the daemon mails as the sender.
  EXPECT_EQ(vd_test::TempDir::read(dir_.file("uid")), std::to_string(vd_test::testUser(0).uid) + "\n");
}

TEST_F(CaptureMail, NoRecipientTextReachesAShellOrAnOption) {
  vd_test::TempDir victim;
  std::string marker = victim.write("keep", "x");
  LocalMailer mail;
  // Split at blanks, the words before carol hold characters such as ; / $ ` | or begin with a
  // dash, and are dropped; initialize() returns the 1 that is left.
  std::string recipients = "a;rm -rf " + marker + " $(id) `id` |x -oQ/tmp carol ";
  EXPECT_EQ(mail.initialize(recipients.c_str(), "", "s"), 1);
  ASSERT_EQ(mail.send(), 0);
  EXPECT_EQ(argv(), (std::vector<std::string>{program_, "-oi", "--", "carol"}));
  EXPECT_EQ(vd_test::TempDir::read(marker), "x");
}

TEST_F(CaptureMail, ASubjectCannotMakeAHeader) {
  LocalMailer mail;
  mail.initialize("alice ", "", "x\r\nBcc: y\n\nbody?");
  mail.append_line("%s\n", "text");
  ASSERT_EQ(mail.send(), 0);
  std::vector<std::string> h = headers();
  ASSERT_EQ(h.size(), 3u);
  // A run of line breaks becomes one blank: the \r\n before Bcc and the \n\n before body leave a
  // single Subject line.
  EXPECT_EQ(h[2], "Subject: x Bcc: y body?");
  // rfind with position 0 can match at the start of the line alone, so this is a prefix test.
  for (const std::string& l : lines(input())) EXPECT_NE(l.rfind("Bcc:", 0), 0u) << l;
}

TEST_F(CaptureMail, ATextInABodyLineIsPrintedLiterally) {
  LocalMailer mail;
  mail.initialize("alice ", "", "Job %s%n");
  const char* job_name = "job %s%n%x";
  mail.append_line("Your job %s has ended.\n", job_name);
  mail.append_line("%s", "100% done\n");
  ASSERT_EQ(mail.send(), 0);
  std::vector<std::string> all = lines(input());
  EXPECT_EQ(all[2], "Subject: Job %s%n");
  EXPECT_EQ(all[4], "Your job job %s%n%x has ended.");
  EXPECT_EQ(all[5], "100% done");
}

TEST_F(CaptureMail, AFailedOrMissingProgramMakesSendFail) {
  {
    useExitCode(75);
    LocalMailer mail;
    mail.initialize("alice ", "", "s");
    EXPECT_EQ(mail.send(), -1);
  }
  {
    // Without any execute bit the script cannot be run, even by root.
    vd::setMailProgram(dir_.write("not-executable", "#!/bin/sh\nexit 0\n", 0644).c_str());
    LocalMailer mail;
    mail.initialize("alice ", "", "s");
    EXPECT_EQ(mail.send(), -1);
  }
  {
    LocalMailer mail;  // nobody to send to
    EXPECT_EQ(mail.initialize("a;b ", "", "s"), 0);
    EXPECT_EQ(mail.send(), -1);
  }
}

TEST_F(CaptureMail, ARecipientTextWithAControlCharacterIsNotMailed) {
  struct Case {
    const char* recipients;
    bool sent;
  };
  // A carriage return, line feed, escape or delete character spoils the whole text, so even a
  // well-formed word beside it gets no mail; a tab merely separates two recipients.
  const Case kCases[] = {
      {"frank\r\nBcc: victim@example.org", false},
      {"frank\nvictim@example.org", false},
      {"frank\x1b victim", false},
      {"frank\x7f", false},
      {"frank\tgina", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.recipients);
    // Removes the record of an earlier row, so an empty argv() means that the program did not run
    // for this one.
    unlink(dir_.file("argv").c_str());
    LocalMailer mail;
    mail.initialize(c.recipients, "", "s");
    EXPECT_EQ(mail.send(), c.sent ? 0 : -1);
    if (c.sent) {
      EXPECT_EQ(argv(), (std::vector<std::string>{program_, "-oi", "--", "frank", "gina"}));
    } else {
      EXPECT_TRUE(argv().empty()) << "the mail program ran";
    }
  }
}

TEST_F(CaptureMail, AMissingSenderUserMailsAsNobodyNeverAsRoot) {
  vd::setMailFrom("vdnosuchsender");
  LocalMailer mail;
  mail.initialize("alice ", "", "s");
  ASSERT_EQ(mail.send(), 0);
  std::string uid = vd_test::TempDir::read(dir_.file("uid"));
  EXPECT_NE(uid, "0\n");
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(uid, std::to_string(nobody->pw_uid) + "\n");
}

TEST(MailAddresses, EachWordIsCheckedAndGetsItsHost) {
  struct Case {
    const char* recipients;
    const char* host;
    std::vector<std::string> addresses;
  };
  // The host is added to words without an @, so carol gets it while dave keeps his own. localhost
  // counts as no host, and a malformed host leaves no address at all.
  const Case cases[] = {
      {"alice bob ", "", {"alice", "bob"}},
      {"  alice\tbob", "", {"alice", "bob"}},
      {"a.b_c-d ", "", {"a.b_c-d"}},
      {"carol ", "node9.example.org", {"carol@node9.example.org"}},
      {"dave@h1.example.org erin ", "", {"dave@h1.example.org", "erin"}},
      {"dave@h1.example.org ", "node9.example.org", {"dave@h1.example.org"}},
      {"frank ", "localhost", {"frank"}},
      {"gina ", "bad;host", {}},
      {"a;rm -rf x", "", {"x"}},
      {"-oQ/tmp --help ", "", {}},
      {"$(id) `id` |x <y> a\"b ", "", {}},
      {"h@ @h i@j@k l@bad/host ", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("[") + c.recipients + "] host [" + c.host + "]");
    EXPECT_EQ(vd::mailAddresses(c.recipients, c.host), c.addresses);
  }
}

TEST(MailHeaders, LineBreaksGoAndTheLineIsCut) {
  EXPECT_EQ(vd::headerLine("Subject", "Vandrel Problem\n"), "Subject: Vandrel Problem");
  EXPECT_EQ(vd::headerLine("Subject", "a\r\n\r\nb\rc\nd"), "Subject: a b c d");
  EXPECT_EQ(vd::headerLine("Subject", ""), "Subject:");
  EXPECT_EQ(vd::headerLine("Subject", "job\x1b]0;title\x07 done\x7f\tnow"), "Subject: job]0;title done now");
  std::string lng(5000, 'x');
  // "Subject: " takes 9 of the 998 characters, so 989 of the 5000 x remain.
  EXPECT_EQ(vd::headerLine("Subject", lng.c_str()), ("Subject: " + lng).substr(0, 998));
}

vd::ClusterMail g_routed;
int g_route_result = 0;
int route(const vd::ClusterMail& mail) {
  g_routed = mail;
  return g_route_result;
}

TEST(ClusterMailer, TheFiveTextsGoToTheRoute) {
  {
    RemoteMailer mail("other");
    mail.initialize("alice ", "submit.example.org", "Job 1");
    mail.append_line("%s\n", "done");
    EXPECT_EQ(mail.send(), -1);  // no route yet
  }
  vd::setClusterMailRoute(route);
  RemoteMailer remote("other");
  remote.initialize("alice ", "submit.example.org", "Job 1");
  remote.append_line("%s\n", "100% done");
  EXPECT_EQ(remote.send(), 0);
  EXPECT_STREQ(g_routed.cluster.c_str(), "other");
  // The recipient text goes on as given, trailing blank included; it is not split into addresses
  // as LocalMailer does.
  EXPECT_STREQ(g_routed.user.c_str(), "alice ");
  EXPECT_STREQ(g_routed.submitHost.c_str(), "submit.example.org");
  EXPECT_STREQ(g_routed.subject.c_str(), "Job 1");
  EXPECT_STREQ(g_routed.message.c_str(), "100% done\n");
  EXPECT_STREQ(g_routed.forwardHost.c_str(), "");

  ForwardMailer forward("schedd.example.org", "home");
  forward.initialize("bob ", "", "s");
  // A non-zero result makes send() fail, although the route has already received the mail, as the
  // stored copy shows.
  g_route_result = 1;
  EXPECT_EQ(forward.send(), -1);  // the route refused it
  EXPECT_STREQ(g_routed.forwardHost.c_str(), "schedd.example.org");
  EXPECT_STREQ(g_routed.cluster.c_str(), "home");
  vd::setClusterMailRoute(nullptr);
  g_route_result = 0;
}

TEST(TailLog, TheLastLinesOfTheLogGoIntoTheMail) {
  vd_test::TempDir dir;
  std::string log;
  for (int i = 1; i <= 30; ++i) log += "line " + std::to_string(i) + "\n";
  std::string path = dir.write("log", log);
  // The mailer serves as a container here: its message can be read through mail() without sending.
  RemoteMailer mail("c");
  EXPECT_EQ(vd::tailFileIntoMail(&mail, path.c_str(), 3), 3);
  EXPECT_STREQ(mail.mail().message.c_str(), "line 28\nline 29\nline 30\n");
  EXPECT_EQ(vd::tailFileIntoMail(&mail, dir.file("missing").c_str(), 3), 0);
  EXPECT_EQ(vd::tailLogIntoMail(nullptr), 0);
}

}  // namespace
