// Command verifiers: made by enCryptData, good for one check, bound to
// the record and to the uid that made them.
#include "vdapi/auth/cmd_verifier.h"

#include <gtest/gtest.h>

#include "vdapi/model/cmd_parms.h"
#include "vdapi/model/types.h"
#include "vdapi/tests/auth/auth_test_support.h"

namespace vd_test {
namespace {

// Signs command records with enCryptData or signAsThisProcess and hands them to checkCmdVerifier,
// which must give 1 for an intact record and 0 for a changed or repeated one. Each test fills the
// CmdParms before signing it, since the verifier is bound to the values present at that moment. A
// successful check uses the verifier up, so another accepting check needs another signing.
// checkReceivedCmdParms also lets a record without a verifier pass, and it leaves the verifier
// empty whether it accepts or refuses.
class CmdVerifierTest : public AuthTest {};

void fill(CmdParms& parms, int uid, const char* user) {
  parms.setCommand(40);
  parms.setUid(uid);
  parms.userName() = user;
  parms.setRequestTime(1798284050);
}

TEST_F(CmdVerifierTest, GoodOnceForItsOwnRecord) {
  CmdParms parms(kTypeQueryParms);
  fill(parms, 0, "root");
  ASSERT_EQ(enCryptData(&parms, parms.verifier()), 0);
  ASSERT_GT(parms.verifier().size(), 1);
  string why;
  EXPECT_EQ(vd::checkCmdVerifier(parms, &why), 1) << why.c_str();
  // Nothing in the record has changed since the check above, so only the spent credential can make
  // this one fail.
  EXPECT_EQ(vd::checkCmdVerifier(parms, &why), 0) << "replayed";
}

// A daemon's own record names the user it runs as; each signing is a new
// credential, so a record sent again checks again.
TEST_F(CmdVerifierTest, ADaemonSignsAsItselfAfreshEachTime) {
  CmdParms parms(kTypeQueryParms);
  fill(parms, 1234, "vdtest1");
  // Signing replaces command 40, uid 1234 and the user name before the credential is made;
  // otherwise this root process would be signing for a uid that is not its own.
  ASSERT_EQ(vd::signAsThisProcess(parms, 143), 0);
  EXPECT_EQ(parms.command(), 143);
  EXPECT_EQ(parms.uid(), 0);
  EXPECT_STREQ(parms.userName().c_str(), "root");
  EXPECT_GT(parms.requestTime(), 0);
  string why;
  EXPECT_EQ(vd::checkCmdVerifier(parms, &why), 1) << why.c_str();
  EXPECT_EQ(vd::checkCmdVerifier(parms, &why), 0) << "replayed";
  ASSERT_EQ(vd::signAsThisProcess(parms, 143), 0);
  EXPECT_EQ(vd::checkCmdVerifier(parms, &why), 1) << why.c_str();
}

TEST_F(CmdVerifierTest, AlteredRecordsAndVerifiersFail) {
  struct Case {
    const char* what;
    void (*alter)(CmdParms&);
  };
  const Case kCases[] = {
      {"other user", [](CmdParms& p) { p.userName() = "vdtest2"; }},
      {"other command", [](CmdParms& p) { p.setCommand(41); }},
      {"other time", [](CmdParms& p) { p.setRequestTime(p.requestTime() + 1); }},
      {"length word too long", [](CmdParms& p) { p.verifier()[0] = p.verifier()[0] + 8; }},
      {"no credential", [](CmdParms& p) {
         // A single zero word keeps the verifier non-empty, so this is a length word with nothing
         // behind it and not the case of a record without a verifier.
         p.verifier().clear();
         p.verifier().insert(0);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CmdParms parms(kTypeQueryParms);
    fill(parms, 0, "root");
    ASSERT_EQ(enCryptData(&parms, parms.verifier()), 0);
    c.alter(parms);
    EXPECT_EQ(vd::checkCmdVerifier(parms), 0);
  }
}

TEST_F(CmdVerifierTest, VerifierOfAnotherUidFails) {
  // vdtest1 makes a verifier for a record that claims root.
  int words[2];
  ASSERT_EQ(pipe(words), 0);
  // The child has given up root before this body runs, so the credential is made under the test
  // user's uid while the record says 0.
  pid_t child = startAs(testUser(0), [&] {
    CmdParms parms(kTypeQueryParms);
    fill(parms, 0, "root");
    if (enCryptData(&parms, parms.verifier()) != 0) return 1;
    for (int i = 0; i < parms.verifier().size(); ++i) {
      unsigned int w = parms.verifier()[i];
      if (::write(words[1], &w, sizeof w) != sizeof w) return 2;
    }
    return 0;
  });
  // The parent's copy of the write end has to go, or the read loop below would never see end of
  // file once the child exits.
  close(words[1]);
  CmdParms parms(kTypeQueryParms);
  fill(parms, 0, "root");
  unsigned int w = 0;
  while (read(words[0], &w, sizeof w) == static_cast<ssize_t>(sizeof w)) parms.verifier().insert(w);
  close(words[0]);
  ASSERT_EQ(waitChild(child), 0);
  ASSERT_GT(parms.verifier().size(), 1);
  string why;
  EXPECT_EQ(vd::checkCmdVerifier(parms, &why), 0);
  EXPECT_NE(why.find("uid"), -1) << why.c_str();
}

TEST_F(CmdVerifierTest, ReceivedRecordIsCheckedOnceThenCarriedWithout) {
  CmdParms parms(kTypeQueryParms);
  fill(parms, 0, "root");
  EXPECT_EQ(vd::checkReceivedCmdParms(parms), 1) << "no verifier";
  ASSERT_EQ(enCryptData(&parms, parms.verifier()), 0);
  EXPECT_EQ(vd::checkReceivedCmdParms(parms), 1);
  EXPECT_EQ(parms.verifier().size(), 0);
  ASSERT_EQ(enCryptData(&parms, parms.verifier()), 0);
  // Changing the uid after signing breaks the binding, and the refused verifier must still be
  // removed.
  parms.setUid(5);
  EXPECT_EQ(vd::checkReceivedCmdParms(parms), 0);
  EXPECT_EQ(parms.verifier().size(), 0);
}

}  // namespace
}  // namespace vd_test
