// GroupCommit: shared transactions, and one caller's failure kept its own.
#include "vdapi/store/group_commit.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vdapi/store/store_records.h"

namespace {

// Drives vd::GroupCommit over one in-memory SQLite connection, from many threads and with
// operations that fail. The fixture owns db_, and each GroupCommit only borrows it, so a test's
// GroupCommit must be gone before TearDown closes the connection. count() reads db_ directly, so
// it runs either after the GroupCommit's scope has ended or inside withConnection.
class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(vd::execSql(db_, "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER)"), 0);
  }
  void TearDown() override { sqlite3_close(db_); }
  int count() {
    vd::Stmt q(db_, "SELECT count(*) FROM t");
    return q.step() == SQLITE_ROW ? sqlite3_column_int(q.get(), 0) : -1;
  }
  static vd::GroupCommit::Op insert(int k) {
    return [k](sqlite3* db) { return vd::Stmt(db, "INSERT INTO t(k, v) VALUES(?, 1)").bind(1, k).run(); };
  }
  sqlite3* db_ = nullptr;
};

TEST_F(GroupCommitTest, ManyCallersShareTransactionsAndAllLand) {
  constexpr int kThreads = 16, kEach = 50;
  std::atomic<int> failures{0};
  {
    vd::GroupCommit gc(db_);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; i++) {
          // Each thread has its own key range, so no insert can collide: thread 0 uses 1 to 50 and
          // thread 15 uses 751 to 800.
          if (gc.apply(insert(t * kEach + i + 1)) != 0) failures++;
        }
      });
    }
    for (auto& th : threads) th.join();
    // One commit per call is the ceiling; how far calls are merged depends on thread timing, so no
    // tighter number is demanded.
    EXPECT_LE(gc.commits(), kThreads * kEach);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(), kThreads * kEach);
}

TEST_F(GroupCommitTest, FailedBatchFailsOnlyItsBadCaller) {
  ASSERT_EQ(vd::execSql(db_, "INSERT INTO t(k, v) VALUES(1, 1)"), 0);
  std::vector<int> results(64, 99);
  {
    vd::GroupCommit gc(db_);
    // Hold the connection so that every operation lands in one batch.
    std::atomic<bool> release{false};
    std::thread holder([&] {
      gc.withConnection([&](sqlite3*) {
        while (!release) std::this_thread::yield();
        return 0;
      });
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 64; i++) {
      // Caller 10 inserts a key that is there already: it alone fails.
      int key = i == 10 ? 1 : i + 100;
      callers.emplace_back([&, i, key] { results[i] = gc.apply(insert(key)); });
    }
    // Gives the 64 callers time to queue up behind the held connection before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    release = true;
    holder.join();
    for (auto& th : callers) th.join();
  }
  for (int i = 0; i < 64; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i], i == 10 ? -EINVAL : 0);
  }
  // The seeded row plus the 63 good inserts: the duplicate cost its neighbours nothing.
  EXPECT_EQ(count(), 64);
}

TEST_F(GroupCommitTest, FailedCommitIsReportedAndRolledBack) {
  vd::GroupCommit gc(db_);
  int rc = gc.apply([](sqlite3* db) {
    // The insert itself succeeds and the operation then reports failure, so a row left behind
    // would show that the rollback was missed.
    int r = vd::Stmt(db, "INSERT INTO t(k, v) VALUES(5, 1)").run();
    return r == 0 ? -ENOSPC : r;
  });
  EXPECT_EQ(rc, -ENOSPC);
  EXPECT_EQ(gc.withConnection([this](sqlite3*) { return count(); }), 0);
}

}  // namespace
