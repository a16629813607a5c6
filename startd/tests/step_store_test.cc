// The step store: rows and the outbox survive a reopen, and the outbox
// keeps its order.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "startd/step_store.h"
#include "tests/support/temp_dir.h"

namespace {

// Writes step rows and outbox entries to a database file and reads them back, mostly through a
// second store, to check what reached the file rather than what one object remembers. This helper
// fills a row with recognisable values so that a lost or swapped column shows in the comparison. A
// store must be opened before use; its writes return an error text, and the loads report theirs
// through a pointer. The bool passed to a write asks for durability, which leaves a sync owed
// until syncDurable runs.
startd::StepRow sampleRow(const char* id) {
  startd::StepRow r;
  r.stepId = id;
  r.scheddHost = "node1";
  r.dispatchTime = 1700000000;
  r.jobType = 1;
  r.machineZero = true;
  r.jobClass = "short";
  r.uid = 1001;
  r.gid = 1002;
  r.owner = "vdtest1";
  r.consumables = "consumablecpus=2";
  r.taskCount = 2;
  r.starterStepId = "node1.4.0";
  r.state = startd::RowState::kRunning;
  r.statusState = 4;
  r.status = {1, 2, 3, 0, 5};
  r.firstRunning = 1700000005;
  r.starterPid = 4242;
  r.starterStart = 987654;
  r.flags = startd::kFlagExecPending;
  return r;
}

TEST(StepStore, RowsAndOutboxSurviveAReopen) {
  vd_test::TempDir dir;
  std::string path = dir.file("startd_state.db");
  {
    // The inner scope destroys this store before the second one opens the path, so the later
    // checks read the file.
    startd::StepStore store;
    ASSERT_EQ(store.open(path), "");
    ASSERT_EQ(store.putRow(sampleRow("node1.4.0"), false), "");
    ASSERT_EQ(store.putRow(sampleRow("node1.5.0"), true), "");
    ASSERT_EQ(store.deleteRow("node1.5.0"), "");
    // Deliberately unsorted: a load ordered by command would return 60 first, while the checks
    // below expect 63, 60, 93.
    for (int command : {63, 60, 93}) {
      startd::OutboxEntry e;
      e.stepId = "node1.4.0";
      e.scheddHost = "node1";
      e.command = command;
      e.dispatchTime = 7;
      // The zero byte in the middle shows that bodies are kept as binary; handled as a C string,
      // {60, 0, 1} would shrink to one byte.
      e.body = {static_cast<char>(command), 0, 1};
      ASSERT_EQ(store.addOutbox(e, command == 63), "");
      EXPECT_GT(e.seq, 0);
    }
  }
  startd::StepStore store;
  ASSERT_EQ(store.open(path), "");
  std::string err;
  std::vector<startd::StepRow> rows = store.loadRows(&err);
  ASSERT_EQ(err, "");
  ASSERT_EQ(rows.size(), 1u);
  const startd::StepRow& r = rows[0];
  startd::StepRow want = sampleRow("node1.4.0");
  EXPECT_EQ(r.stepId, want.stepId);
  EXPECT_EQ(r.scheddHost, want.scheddHost);
  EXPECT_EQ(r.dispatchTime, want.dispatchTime);
  EXPECT_EQ(r.jobType, want.jobType);
  EXPECT_EQ(r.machineZero, want.machineZero);
  EXPECT_EQ(r.jobClass, want.jobClass);
  EXPECT_EQ(r.uid, want.uid);
  EXPECT_EQ(r.gid, want.gid);
  EXPECT_EQ(r.owner, want.owner);
  EXPECT_EQ(r.consumables, want.consumables);
  EXPECT_EQ(r.taskCount, want.taskCount);
  EXPECT_EQ(r.starterStepId, want.starterStepId);
  EXPECT_EQ(r.state, want.state);
  EXPECT_EQ(r.statusState, want.statusState);
  EXPECT_EQ(r.status, want.status);
  EXPECT_EQ(r.firstRunning, want.firstRunning);
  EXPECT_EQ(r.starterPid, want.starterPid);
  EXPECT_EQ(r.starterStart, want.starterStart);
  EXPECT_EQ(r.flags, want.flags);
  std::vector<startd::OutboxEntry> out = store.loadOutbox(&err);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].command, 63);
  EXPECT_EQ(out[1].command, 60);
  EXPECT_EQ(out[2].command, 93);
  EXPECT_LT(out[0].seq, out[1].seq);
  EXPECT_EQ(out[1].body, std::vector<char>({60, 0, 1}));
  // Two ways to remove an entry: by step and command, which takes 63, and by sequence number,
  // which takes 93. Only 60 stays.
  ASSERT_EQ(store.dropOutbox("node1.4.0", 63), "");
  ASSERT_EQ(store.deleteOutbox(out[2].seq), "");
  out = store.loadOutbox(&err);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].command, 60);
}

// The store and its write-ahead log are its owner's alone, also when an
// older run left them open to every user.
TEST(StepStore, TheStoreAndItsLogAreReadableByTheirOwnerOnly) {
  vd_test::TempDir dir;
  std::string path = dir.file("startd_state.db");
  auto modeOf = [](const std::string& p) {
    struct stat st{};
    // A missing file gives -1, which fails the comparison with 0600 just as a wrong mode does.
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "made" : "tightened");
    startd::StepStore store;
    ASSERT_EQ(store.open(path), "");
    ASSERT_EQ(store.putRow(sampleRow("node1.4.0"), false), "");
    // Checked while the store is open and after a write, since SQLite normally deletes the -wal
    // and -shm files when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(modeOf(path + suffix), 0600) << suffix;
      // Opens the files up for the second round, where open has to bring the mode back to 0600.
      chmod((path + suffix).c_str(), 0644);
    }
  }
}

// A durable write is committed at once and synced later, outside the
// daemon's locks: a process that dies between the two (kill -9) has still
// committed the row and its report, and the sync is owed until
// syncDurable has run.
TEST(StepStore, ADurableWriteIsCommittedBeforeItsSyncAndOwedUntilThen) {
  vd_test::TempDir dir;
  std::string path = dir.file("startd_state.db");
  // Forked before the parent opens a store, because an SQLite connection must not be carried
  // across a fork.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child reports by exit code, 2 to 4 naming the step that failed. _exit skips destructors,
  // so the store is never closed, much as in a kill.
  if (child == 0) {
    startd::StepStore store;
    if (store.open(path) != "") _exit(2);
    startd::OutboxEntry e;
    e.stepId = "node1.4.0";
    e.scheddHost = "node1";
    e.command = 63;
    e.body = {7};
    if (store.putRowAndOutbox(sampleRow("node1.4.0"), e, true) != "") _exit(3);
    _exit(store.syncPending() ? 0 : 4);  // no sync, no close
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  startd::StepStore store;
  ASSERT_EQ(store.open(path), "");
  std::string err;
  ASSERT_EQ(store.loadRows(&err).size(), 1u);
  ASSERT_EQ(store.loadOutbox(&err).size(), 1u);
  // The debt belongs to the store object: a fresh one owes nothing for the child's write, and the
  // non-durable write below adds none.
  EXPECT_FALSE(store.syncPending());
  ASSERT_EQ(store.putRow(sampleRow("node1.5.0"), false), "");
  EXPECT_FALSE(store.syncPending());
  startd::OutboxEntry e;
  e.stepId = "node1.5.0";
  e.scheddHost = "node1";
  e.command = 63;
  ASSERT_EQ(store.addOutbox(e, true), "");
  ASSERT_EQ(store.putRow(sampleRow("node1.5.0"), true), "");
  EXPECT_TRUE(store.syncPending());
  // One sync settles both durable writes above.
  EXPECT_EQ(store.syncDurable(), "");
  EXPECT_FALSE(store.syncPending());
  EXPECT_EQ(store.syncDurable(), "");  // nothing owed: nothing done
}

TEST(StepStore, AnUnopenableStoreSaysWhy) {
  startd::StepStore store;
  std::string e = store.open("/nonexistent-folder/startd_state.db");
  EXPECT_NE(e.find("/nonexistent-folder/startd_state.db"), std::string::npos) << e;
  // After a failed open, a write must return an error, not crash or pretend success.
  EXPECT_NE(store.putRow(sampleRow("a.1.0"), false), "");
}

}  // namespace
