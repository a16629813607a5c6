// The proxy's conversations, record by record and byte for byte, against
// the scripted daemon side: each file mode, its failures and exit
// statuses, the identity it takes, and its end on SIGTERM.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "schedd/userproxy/tests/proxy_fixture.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/transfer/file_body.h"

namespace {

using proxy_test::flagRecord;
using proxy_test::ProxyTest;
using proxy_test::textRecord;
using vd_test::ProxyDriver;
using vd_test::TempDir;
using vd_test::wireBody;

struct stat statOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) ADD_FAILURE() << path << " is missing";
  return st;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Lists of zero entries: every mode acknowledges 1 at once.
TEST_F(ProxyTest, EmptyListsAreAcknowledgedAtOnce) {
  struct Row {
    const char* mode;
    int lists;
  } rows[] = {{"-r", 1}, {"-w", 1}, {"-rw", 2}, {"-d", 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    ProxyDriver d;
    ASSERT_EQ(ready(d, r.mode), "");
    ASSERT_TRUE(d.sendLists(std::vector<std::vector<std::string>>(r.lists)));
    int ack = -9;
    ASSERT_TRUE(d.readInt(&ack));
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(d.wait(60), 0) << d.errText();
    EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(1));
  }
}

TEST_F(ProxyTest, NoModeEndsAfterTheStartFlag) {
  ProxyDriver d;
  ASSERT_EQ(ready(d, ""), "");
  EXPECT_EQ(d.wait(60), 0) << d.errText();
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1));
}

// The second process holds the owner's real, effective and saved ids and
// the owner's groups, nothing of root's.
TEST_F(ProxyTest, TheSecondProcessIsTheOwnerAltogether) {
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-d"), "");
  std::ifstream in("/proc/" + std::to_string(d.pid()) + "/status");
  std::string line, uids, gids, groups;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) uids = line;
    if (line.rfind("Gid:", 0) == 0) gids = line;
    if (line.rfind("Groups:", 0) == 0) groups = line;
  }
  std::string u = std::to_string(user().uid), g = std::to_string(user().gid);
  EXPECT_EQ(uids, "Uid:\t" + u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(gids, "Gid:\t" + g + "\t" + g + "\t" + g + "\t" + g);
  gid_t list[64];
  int n = 64;
  ASSERT_GE(getgrouplist(user().name.c_str(), user().gid, list, &n), 0);
  std::vector<gid_t> want(list, list + n), got;
  std::istringstream words(groups.substr(7));
  for (gid_t x; words >> x;) got.push_back(x);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want) << groups;
  ASSERT_TRUE(d.sendLists({{}}));
  int ack = -9;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(d.wait(60), 0);
}

struct RefusedOwner {
  const char* what;
  std::string name;
  uid_t uid;
  gid_t gid;
  const char* reason;
};

// Root, a name this machine does not know, and a name with another uid
// are refused before any identity step: start flag 0 with the reason.
TEST_F(ProxyTest, TheFirstProcessActsForNoOneButTheRecordedOwner) {
  const RefusedOwner rows[] = {
      {"root", "root", 0, 0, "The user proxy does not act for user root with uid 0."},
      {"an unknown user", "vdnosuchuser", 42424, 42424, "User vdnosuchuser is not known on this machine."},
      {"another uid", user().name, user(1).uid, user().gid, "does not have uid"},
  };
  for (const RefusedOwner& r : rows) {
    SCOPED_TRACE(r.what);
    ProxyDriver d;
    ASSERT_EQ(d.start(program_, {"-i", "-d"}), "");
    ASSERT_TRUE(d.sendCredential(r.name, r.uid, r.name, r.gid));
    int flag = -9;
    std::string reason;
    ASSERT_TRUE(d.readInt(&flag));
    EXPECT_EQ(flag, 0);
    ASSERT_TRUE(d.readString(&reason));
    EXPECT_EQ(reason.rfind("vduserproxy: 3867-871 Cannot set the uid for the specified user on node1. ", 0), 0u)
        << reason;
    EXPECT_NE(reason.find(r.reason), std::string::npos) << reason;
    EXPECT_EQ(d.wait(60), 1);
    EXPECT_EQ(d.fromChildBytes(), textRecord(0, reason));
  }
}

TEST_F(ProxyTest, AnUnreadableCredentialIsRefused) {
  ProxyDriver d;
  ASSERT_EQ(d.start(program_, {"-i", "-d"}), "");
  ASSERT_TRUE(d.sendInt(5));
  int flag = -9;
  std::string reason;
  ASSERT_TRUE(d.readInt(&flag));
  EXPECT_EQ(flag, 0);
  ASSERT_TRUE(d.readString(&reason));
  EXPECT_EQ(reason, "vduserproxy: 3867-870 Cannot read the user credentials from the Schedd.\n");
  EXPECT_EQ(d.wait(60), 1);
}

TEST_F(ProxyTest, DeleteRemovesWhatItCanAndNamesEachFailure) {
  std::string a = own("a", "1"), b = own("b", "2"), missing = work_ + "/missing";
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-d"), "");
  ASSERT_TRUE(d.sendLists({{missing, a, b}}));
  int ack = -9;
  std::string text;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 0);
  ASSERT_TRUE(d.readString(&text));
  EXPECT_EQ(text, "3867-865 The unlink of file " + missing + " failed, errno=2 [No such file or directory].\n");
  EXPECT_EQ(d.wait(60), 16);
  EXPECT_FALSE(exists(a));
  EXPECT_FALSE(exists(b));
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + textRecord(0, text));
}

// A list record that cannot be decoded (a negative count).
TEST_F(ProxyTest, AListRecordThatCannotBeReadIsAcknowledged0) {
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-d"), "");
  ASSERT_TRUE(d.sendInt(-5));
  int ack = -9;
  std::string text;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 0);
  ASSERT_TRUE(d.readString(&text));
  EXPECT_EQ(text, "vduserproxy: 3867-863 Cannot read vector of filenames from the Schedd.\n");
  EXPECT_EQ(d.wait(60), 8);
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + textRecord(0, text));
}

// A copy keeps its source's permission and set-user-id bits but not the
// sticky bit; a source that others may write gives no set-id bit. Each
// copy is the owner's, and no temporary stays.
TEST_F(ProxyTest, LocalCopiesTakeTheSourcesModeAndLeaveNoTemporary) {
  ASSERT_EQ(mkdir((work_ + "/stage").c_str(), 0755), 0);
  ASSERT_EQ(chown((work_ + "/stage").c_str(), user().uid, user().gid), 0);
  struct Row {
    const char* name;
    int mode;
    mode_t copied;
  } rows[] = {{"setuid", 04750, 04750}, {"sticky", 01755, 0755}, {"open", 04777, 0777}, {"plain", 0640, 0640}};
  std::vector<std::string> sources, destinations;
  for (const Row& r : rows) {
    sources.push_back(own(r.name, std::string("bytes of ") + r.name, r.mode));
    destinations.push_back(work_ + "/stage/" + r.name);
  }
  // A pair whose two names are equal is no copy.
  sources.push_back(own("itself", "same"));
  destinations.push_back(sources.back());
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-rw"), "");
  ASSERT_TRUE(d.sendLists({sources, destinations}));
  int ack = -9;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(d.wait(60), 0) << d.errText();
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(1));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(TempDir::read(destinations[i]), std::string("bytes of ") + rows[i].name);
    struct stat st = statOf(destinations[i]);
    EXPECT_EQ(st.st_mode & 07777, rows[i].copied);
    EXPECT_EQ(st.st_uid, user().uid);
    EXPECT_EQ(st.st_gid, user().gid);
  }
  EXPECT_EQ(TempDir::names(work_ + "/stage"), (std::vector<std::string>{"open", "plain", "setuid", "sticky"}));
  EXPECT_EQ(TempDir::read(sources.back()), "same");
}

// A failed copy stops there: what this run put in place before goes again,
// and every destination it did not write keeps its bytes, the failed
// pair's and those after it.
TEST_F(ProxyTest, AFailedLocalCopyLeavesTheOwnersFilesAsTheyWere) {
  ASSERT_EQ(mkdir((work_ + "/stage").c_str(), 0755), 0);
  ASSERT_EQ(chown((work_ + "/stage").c_str(), user().uid, user().gid), 0);
  ASSERT_EQ(mkdir((work_ + "/theirs").c_str(), 0755), 0);
  ASSERT_EQ(chown((work_ + "/theirs").c_str(), user(1).uid, user(1).gid), 0);
  std::string first = own("first", "new first");
  std::string last = own("last", "new last");
  std::string stage = work_ + "/stage/";
  struct Row {
    const char* what;
    std::string source;
    std::string destination;
    std::string text;
  } rows[] = {
      {"a source only root reads", own("secret", "s", 0600, -1), stage + "second",
       "vduserproxy is unable to open input file " + work_ + "/secret, errno = 13 (Permission denied).\n"},
      {"a folder of another user", own("second", "2"), work_ + "/theirs/second",
       "vduserproxy is unable to open output file " + work_ + "/theirs/XXXXXX (temporary for " + work_ +
           "/theirs/second), errno = 13 (Permission denied).\n"},
      {"a missing folder", own("second", "2"), work_ + "/nowhere/second",
       "vduserproxy is unable to open output file " + work_ + "/nowhere/XXXXXX (temporary for " + work_ +
           "/nowhere/second), errno = 2 (No such file or directory).\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    own(stage + "last", "old last");
    bool staged = r.destination.rfind(stage, 0) == 0;
    if (staged) own(r.destination, "old second");
    unlink((stage + "first").c_str());
    ProxyDriver d;
    ASSERT_EQ(ready(d, "-rw"), "");
    ASSERT_TRUE(d.sendLists({{first, r.source, last}, {stage + "first", r.destination, stage + "last"}}));
    int ack = -9;
    std::string text;
    ASSERT_TRUE(d.readInt(&ack));
    EXPECT_EQ(ack, 0);
    ASSERT_TRUE(d.readString(&text));
    EXPECT_EQ(text, r.text);
    EXPECT_EQ(d.wait(60), 10);
    EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + textRecord(0, text));
    EXPECT_FALSE(exists(stage + "first"));  // this run's copy went again
    if (staged) {
      EXPECT_EQ(TempDir::read(r.destination), "old second");
    }
    EXPECT_EQ(TempDir::read(stage + "last"), "old last");
    EXPECT_EQ(TempDir::names(work_ + "/theirs"), std::vector<std::string>{});
  }
}

TEST_F(ProxyTest, ListsOfDifferentLengthsCopyNothing) {
  std::string a = own("a", "1"), b = own("b", "2");
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-rw"), "");
  ASSERT_TRUE(d.sendLists({{a, b}, {work_ + "/c"}}));
  int ack = -9;
  std::string text;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 0);
  ASSERT_TRUE(d.readString(&text));
  EXPECT_EQ(text, "3867-864 The number of source files 2 does not match the number of destination files 1.\n");
  EXPECT_EQ(d.wait(60), 10);
  EXPECT_FALSE(exists(work_ + "/c"));
}

// Read mode: per file its ready flag, the daemon's word that the receiver
// takes it, and its body, then one acknowledgement.
TEST_F(ProxyTest, ReadModeSendsEachFileAfterItsFlag) {
  std::vector<std::string> names, contents = {"first file\n", "second\n", std::string(3000, 'z')};
  for (size_t i = 0; i < contents.size(); ++i) names.push_back(own("r" + std::to_string(i), contents[i]));
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-r"), "");
  ASSERT_TRUE(d.sendLists({names}));
  std::string expected = flagRecord(1);
  for (size_t i = 0; i < names.size(); ++i) {
    int flag = -9;
    ASSERT_TRUE(d.readInt(&flag));
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(d.sendInt(1));
    std::string got = dir_.file("got" + std::to_string(i));
    ASSERT_TRUE(d.receiveBody(got));
    EXPECT_EQ(TempDir::read(got), contents[i]);
    expected += flagRecord(1) + wireBody(contents[i]);
  }
  int ack = -9;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(d.wait(60), 0) << d.errText();
  EXPECT_EQ(d.fromChildBytes(), expected + flagRecord(1));
}

TEST_F(ProxyTest, ReadModeStopsAtAFileTheOwnerCannotOpen) {
  std::string a = own("a", "readable"), b = own("b", "root's", 0600, -1), c = own("c", "never sent");
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-r"), "");
  ASSERT_TRUE(d.sendLists({{a, b, c}}));
  int flag = -9;
  ASSERT_TRUE(d.readInt(&flag));
  EXPECT_EQ(flag, 1);
  ASSERT_TRUE(d.sendInt(1));
  ASSERT_TRUE(d.receiveBody(dir_.file("got")));
  ASSERT_TRUE(d.readInt(&flag));
  EXPECT_EQ(flag, 0);
  int ack = -9;
  std::string text;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 0);
  ASSERT_TRUE(d.readString(&text));
  EXPECT_EQ(text, "vduserproxy: 3867-868 Cannot open the input file " + b + ", errno = 13 (Permission denied).\n");
  EXPECT_EQ(d.wait(60), 12);
  EXPECT_EQ(d.fromChildBytes(),
            flagRecord(1) + flagRecord(1) + wireBody("readable") + flagRecord(0) + textRecord(0, text));
}

// A file the receiver refuses is never read, and no further file is tried:
// the acknowledgement -1 (the reason is the receiver's), exit 12.
TEST_F(ProxyTest, ReadModeStopsWhenTheReceiverRefusesAFile) {
  std::string a = own("a", "first"), b = own("b", "second"), c = own("c", "third");
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-r"), "");
  ASSERT_TRUE(d.sendLists({{a, b, c}}));
  int flag = -9, ack = -9;
  ASSERT_TRUE(d.readInt(&flag));
  EXPECT_EQ(flag, 1);
  ASSERT_TRUE(d.sendInt(1));
  ASSERT_TRUE(d.receiveBody(dir_.file("got")));
  ASSERT_TRUE(d.readInt(&flag));
  EXPECT_EQ(flag, 1);
  ASSERT_TRUE(d.sendInt(0));
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, -1);
  EXPECT_EQ(d.wait(60), 12);
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(1) + wireBody("first") + flagRecord(1) + flagRecord(-1));
}

// Write mode: per file the proxy's ready flag, the daemon's body and the
// proxy's acknowledgement of the file; a received file is the owner's,
// mode 0700, and no temporary stays.
TEST_F(ProxyTest, WriteModeReceivesEachFileIntoPlace) {
  std::vector<std::string> sources, destinations;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(dir_.write("src" + std::to_string(i), "content " + std::to_string(i), 0644));
    destinations.push_back(work_ + "/w" + std::to_string(i));
  }
  own("w1", "an older w1");
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-w"), "");
  ASSERT_TRUE(d.sendLists({destinations}));
  std::string expected = flagRecord(1);
  for (size_t i = 0; i < destinations.size(); ++i) {
    int flag = -9, ack = -9;
    ASSERT_TRUE(d.readInt(&flag));
    EXPECT_EQ(flag, 1);
    ASSERT_TRUE(d.sendBody(sources[i]));
    ASSERT_TRUE(d.readInt(&ack));
    EXPECT_EQ(ack, 1);
    expected += flagRecord(1) + flagRecord(1);
  }
  int ack = -9;
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(d.wait(60), 0) << d.errText();
  EXPECT_EQ(d.fromChildBytes(), expected + flagRecord(1));
  for (size_t i = 0; i < destinations.size(); ++i) {
    EXPECT_EQ(TempDir::read(destinations[i]), "content " + std::to_string(i));
    struct stat st = statOf(destinations[i]);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, user().uid);
  }
  EXPECT_EQ(TempDir::names(work_), (std::vector<std::string>{"w0", "w1", "w2"}));
}

TEST_F(ProxyTest, WriteModeIntoAMissingFolderSaysNotReady) {
  std::string target = work_ + "/nowhere/x";
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-w"), "");
  ASSERT_TRUE(d.sendLists({{target, work_ + "/y"}}));
  int flag = -9, fileAck = -9, ack = -9;
  std::string text;
  ASSERT_TRUE(d.readInt(&flag));
  EXPECT_EQ(flag, 0);
  ASSERT_TRUE(d.readInt(&fileAck));
  EXPECT_EQ(fileAck, 1);
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, 0);
  ASSERT_TRUE(d.readString(&text));
  EXPECT_EQ(text, "vduserproxy: 3867-866 Cannot open output file " + work_ + "/nowhere/XXXXXX (temporary for " + target +
                      "), errno = 2 (No such file or directory).\n");
  EXPECT_EQ(d.wait(60), 14);
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(0) + flagRecord(1) + textRecord(0, text));
  EXPECT_FALSE(exists(work_ + "/y"));
}

// A body whose sender failed (its failure marker) leaves both streams in
// step: the file is acknowledged 1, the whole run -1 (the reason only in
// the proxy's log), and the destination keeps what it held.
TEST_F(ProxyTest, ABodyTheSenderGaveUpIsASoftFailure) {
  std::string target = own("kept.dat", "kept bytes");
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-w"), "");
  ASSERT_TRUE(d.sendLists({{target}}));
  int flag = -9, fileAck = -9, ack = -9;
  ASSERT_TRUE(d.readInt(&flag));
  ASSERT_EQ(flag, 1);
  d.toChild().encode();
  vd::BodyWriter body(d.toChild());
  ASSERT_TRUE(body.size(vd::kSizeUnknown));
  ASSERT_TRUE(body.chunk("part", 4));
  ASSERT_TRUE(body.fail(EIO));
  ASSERT_TRUE(d.readInt(&fileAck));
  EXPECT_EQ(fileAck, 1);
  ASSERT_TRUE(d.readInt(&ack));
  EXPECT_EQ(ack, -1);
  EXPECT_EQ(d.wait(60), 14);
  EXPECT_EQ(d.fromChildBytes(), flagRecord(1) + flagRecord(1) + flagRecord(1) + flagRecord(-1));
  EXPECT_EQ(TempDir::read(target), "kept bytes");
  EXPECT_EQ(TempDir::names(work_), std::vector<std::string>{"kept.dat"});
}

// SIGTERM in the middle of a body: status 15, the temporary removed, the
// destination as it was.
TEST_F(ProxyTest, SigtermDuringABodyRemovesTheTemporaryAndEndsWith15) {
  std::string target = own("big.dat", "old bytes");
  ProxyDriver d;
  ASSERT_EQ(ready(d, "-w"), "");
  ASSERT_TRUE(d.sendLists({{target}}));
  int flag = -9;
  ASSERT_TRUE(d.readInt(&flag));
  ASSERT_EQ(flag, 1);
  d.toChild().encode();
  vd::BodyWriter body(d.toChild());
  ASSERT_TRUE(body.size(100LL * 1024 * 1024));
  std::string chunk(vd::kMaxChunk, 'b');
  // Each chunk is written once the proxy has taken the one before from
  // the pipe: it is reading the body into its temporary.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(body.chunk(chunk.data(), static_cast<int>(chunk.size())));
  EXPECT_EQ(TempDir::names(work_).size(), 2u);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(60), 15);
  EXPECT_EQ(TempDir::names(work_), std::vector<std::string>{"big.dat"});
  EXPECT_EQ(TempDir::read(target), "old bytes");
  EXPECT_NE(d.errText().find(" vduserproxy(-f) Received SIGTERM, exiting...\n"), std::string::npos) << d.errText();
}

}  // namespace
