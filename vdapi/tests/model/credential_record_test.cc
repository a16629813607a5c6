/*
 * Exercises the credential record: filling it from the user database or by hand, sending it,
 * checking it against the database, and taking on its identity. Most tests first give the record
 * an identity, then look at what one operation returns or changes. Those that really switch user
 * run in a forked child and report through its exit status, so the test process keeps its own ids.
 * They need root, and several tests rely on the accounts root and nobody.
 */
#include <pwd.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/fixture_required.h"
#include "vdapi/api/data_table.h"
#include "vdapi/model/credential.h"
#include "vdapi/model/task_types.h"
#include "vdapi/tests/model/wire_test_support.h"

namespace {

using vd_test::Bytes;
using vd_test::Decoder;

// Encodes and decodes under the same route word. Returns null if decoding fails or yields another
// class; otherwise the caller frees the record.
Credential* roundTrip(Credential& c, int word) {
  Bytes b = vd_test::encodeElement(&c, word);
  Decoder d(b, word);
  Element* e = nullptr;
  if (!Element::route_decode(d.s, e)) return nullptr;
  return dynamic_cast<Credential*>(e);
}

// Identity travels to every kind; what the database gives (home, shell,
// groups) never does, nor any secret (the record has none).
TEST(Credential, IdentityTravelsDatabaseFieldsDoNot) {
  vd::installTaskTypes();
  Credential c;
  ASSERT_EQ(c.getCredentials("root"), 0);
  c.setFlags(Credential::kDce);
  // Word 0 and words for different receivers: the same fields must arrive under each of them.
  const int kWords[] = {0, 0x2100001F, 0x23000007, 0x24000003, 0x25000051, 0x26000000, 0x27000000, static_cast<int>(0x8200008Cu)};
  for (int word : kWords) {
    SCOPED_TRACE(word);
    Credential* got = roundTrip(c, word);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->userName(), "root");
    EXPECT_EQ(got->uid(), 0u);
    EXPECT_EQ(got->gid(), 0u);
    EXPECT_EQ(got->groupName(), c.groupName());
    EXPECT_EQ(got->flags(), Credential::kDce);
    EXPECT_EQ(got->homeDir(), "");
    EXPECT_EQ(got->shell(), "");
    EXPECT_TRUE(got->groups().empty());
    vd::freeElement(got);
  }
  // The sender does have a home directory, so the empty one on the receiving side shows that it
  // was left out and not merely missing from the start.
  EXPECT_NE(c.homeDir(), "");
}

TEST(Credential, LookupsAndAuthorization) {
  Credential c;
  EXPECT_EQ(c.getCredentials("no_such_user_vd"), 1);
  string why;
  // Stores the identity without looking it up, which is how a name unknown to the database gets
  // into the record.
  c.setIdentity("no_such_user_vd", 4242, "nogroup", 4242);
  EXPECT_EQ(c.authorized(why), 1);
  EXPECT_NE(why.find("no_such_user_vd"), -1);

  // A recorded uid that the database does not give the name is refused.
  why = "";
  // The name exists this time, but its uid is 0 and not 4242, so the name alone is not enough. The
  // reason must mention the recorded uid.
  c.setIdentity("root", 4242, "root", 0);
  EXPECT_EQ(c.authorized(why), 1);
  EXPECT_NE(why.find("4242"), -1);
  ASSERT_EQ(c.getCredentials("root"), 0);
  // Cleared so that the last check shows a successful call writes no reason.
  why = "";
  EXPECT_EQ(c.authorized(why), 0);
  EXPECT_EQ(why, "");
}

// A submitting client's credential from the entry it already found: what
// the database lookup gives, but no group list (which never travels).
TEST(Credential, FromAUserEntryAsFromTheDatabaseWithoutGroups) {
  Credential looked;
  ASSERT_EQ(looked.getCredentials("nobody"), 0);
  // The entry lives in storage that a later lookup may overwrite, so the database-filled record
  // above is completed first.
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  Credential c;
  c.setFromUserEntry(*pw);
  EXPECT_EQ(c.userName(), "nobody");
  EXPECT_EQ(c.uid(), looked.uid());
  EXPECT_EQ(c.gid(), looked.gid());
  EXPECT_EQ(c.groupName(), looked.groupName());
  EXPECT_EQ(c.homeDir(), looked.homeDir());
  EXPECT_EQ(c.shell(), looked.shell());
  EXPECT_TRUE(c.groups().empty());
  string why;
  EXPECT_EQ(c.authorized(why), 0) << why.c_str();
}

TEST(Credential, SetProcessCredentialsRefusesBadParts) {
  Credential c;
  // All three calls are refused with EINVAL: first for want of an identity, then for a request
  // that selects nothing, then for a bit that is not accepted. They run in the test process
  // itself, so a refusal must come before any id is changed.
  EXPECT_EQ(c.setProcessCredentials(Credential::kSetUids), EINVAL);  // no identity yet
  ASSERT_EQ(c.getCredentials("root"), 0);
  EXPECT_EQ(c.setProcessCredentials(0), EINVAL);
  EXPECT_EQ(c.setProcessCredentials(0x1), EINVAL);
  EXPECT_TRUE(c.needsFetch() == false);
  // This flag alone turns needsFetch on; the lookup before it did not.
  c.setFlags(0x4);
  EXPECT_TRUE(c.needsFetch());
}

// In a child: the owner's identity is taken, and the child then is that user.
TEST(Credential, SetProcessCredentialsInChild) {
  VD_REQUIRE_FIXTURE(std::string(geteuid() == 0 ? "" : "needs root"));
  Credential c;
  ASSERT_EQ(c.getCredentials("nobody"), 0);
  // A process that gives up root for good cannot take it back, so the switch happens in a child
  // and later tests still run as before.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int rc = c.setProcessCredentials(Credential::kSetGroups | Credential::kSetGids | Credential::kSetUids);
    // Checks the ids the system reports as well as the return code. _exit ends the child at once,
    // without running the exit handlers or flushing the buffers it shares by copy with the parent.
    _exit(rc == 0 && getuid() == c.uid() && geteuid() == c.uid() && getegid() == c.gid() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit status, so both parts are needed to tell success from a
  // crash.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The starter's steps in a child: group ids, then user ids; each verified.
TEST(Credential, IdentityStepsInChild) {
  VD_REQUIRE_FIXTURE(std::string(geteuid() == 0 ? "" : "needs root"));
  Credential c;
  ASSERT_EQ(c.getCredentials("nobody"), 0);
  EXPECT_FALSE(c.isPrivileged());
  // The database knows nobody with its own uid and primary group.
  EXPECT_EQ(c.verifyUid(), 0);
  EXPECT_EQ(c.verifyGid(), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order matters: once the user ids are given up, the process may no longer change its
    // groups. The chain stops at the first step that fails, so no later step runs on a
    // half-changed identity.
    bool ok = c.setGroups() == 0 && c.setProcessCredentials(Credential::kSetGroups) == 0 &&
              c.setUserRgidEgid() == 0 && getgid() == c.gid() && c.setUserRuidEuid() == 0 && getuid() == c.uid() &&
              geteuid() == c.uid();
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// verifyUid/verifyGid ask this machine's user database about the owner as
// recorded, whatever identity the caller has.
TEST(Credential, VerifyAsksTheUserDatabase) {
  struct passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  // Copied out at once, because the verify calls below look up the database again and may
  // overwrite the entry.
  const int uid = static_cast<int>(pw->pw_uid);
  const int gid = static_cast<int>(pw->pw_gid);
  struct Case {
    const char* user;
    int uid, gid;
    int verifyUid, verifyGid;
  } const kCases[] = {
      {"nobody", uid, gid, 0, 0},
      {"nobody", uid + 1, gid, EPERM, 0},
      {"nobody", uid, gid + 1, 0, EPERM},
      {"no-such-user-here", uid, gid, ENOENT, ENOENT},
  };
  // The two checks are independent: a uid one too high fails only verifyUid, and a gid one too
  // high only verifyGid, both with EPERM. An unknown name fails both with ENOENT.
  for (const Case& k : kCases) {
    SCOPED_TRACE(std::string(k.user) + " " + std::to_string(k.uid) + " " + std::to_string(k.gid));
    Credential c;
    c.setIdentity(k.user, k.uid, "g", k.gid);
    EXPECT_EQ(c.verifyUid(), k.verifyUid);
    EXPECT_EQ(c.verifyGid(), k.verifyGid);
  }
}

TEST(Credential, NoTokensOnThisPlatform) {
  Credential c;
  c.setIdentity("alice", 1001, "staff", 50);
  // Receiving and setting succeed with nothing to do, while asking for an identity gives -1, so
  // callers must tell the two apart.
  EXPECT_EQ(c.receiveExportedCreds(), 0);
  EXPECT_EQ(c.getDceIdentity(1), -1);
  EXPECT_EQ(c.getTqSecIdentity(nullptr), -1);
  EXPECT_EQ(c.setCredentials(), 0);
  string text;
  EXPECT_EQ(c.mailMsg("vd_starter", text), 0);
  EXPECT_EQ(text, "");
  c.errorMsg(EPERM, "vd_starter", text);
  // The error text must name both the program and the user.
  EXPECT_NE(text.find("vd_starter"), -1);
  EXPECT_NE(text.find("alice"), -1);
}

TEST(Credential, ReferencesAndProxy) {
  Credential* c = new Credential();
  // get_ref returns the count after adding, so a new record starts at zero. The release that
  // brings it back to zero deletes the record, and the pointer must not be used after that.
  EXPECT_EQ(c->get_ref("job"), 1);
  EXPECT_EQ(c->get_ref("step"), 2);
  c->rel_ref("step");
  c->setProxyPid(0);
  c->proxyPurge();  // no proxy: nothing happens
  EXPECT_EQ(c->proxyPid(), 0);
  c->rel_ref("job");  // frees it (ASan checks)
}

TEST(Credential, DataCodes) {
  Credential c;
  c.setIdentity("alice", 1001, "staff", 50);
  struct Row {
    int code;
    int want_int;
    // Null marks a row whose value is a number; it selects the branch in the loop below.
    const char* want_text;
  } const kRows[] = {
      {2000, 1001, nullptr}, {2001, 0, "staff"}, {2002, 50, nullptr}, {2003, 0, "alice"}};
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.code);
    const vd::DataCodeRow* row = vd::findDataCode(vd::DataObject::kCredential, r.code);
    ASSERT_NE(row, nullptr);
    if (r.want_text) {
      // The type behind the last argument must match the code: text codes store a char pointer,
      // which the caller frees, and number codes store an int.
      char* text = nullptr;
      ASSERT_EQ(vd::getData(vd::DataObject::kCredential, &c, r.code, &text), 0);
      EXPECT_STREQ(text, r.want_text);
      free(text);
    } else {
      // Starts at a value no row expects, so a call that stored nothing would be noticed.
      int value = -1;
      ASSERT_EQ(vd::getData(vd::DataObject::kCredential, &c, r.code, &value), 0);
      EXPECT_EQ(value, r.want_int);
    }
  }
}

}  // namespace
