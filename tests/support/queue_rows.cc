/*
 * One of two ordered queries is picked by table name and each row flattened into one string, so
 * that two queues compare as plain vectors.
 */
#include "tests/support/queue_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vd_test {

std::vector<std::string> queueRows(const std::string& pag, const std::string& table) {
  const std::string sql = table == "jobs" ? "SELECT qkey, jobid, record FROM jobs ORDER BY qkey"
                                          : "SELECT qkey, stepno, record FROM steps ORDER BY qkey, stepno";
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(pag.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << pag;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // A failed prepare leaves st null: the failure is recorded and the result is empty.
  while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
    const char* blob = static_cast<const char*>(sqlite3_column_blob(st, 2));
    const unsigned char* id = sqlite3_column_text(st, 1);
    // The length comes from SQLite, so zero bytes inside a record are kept.
    rows.push_back(std::to_string(sqlite3_column_int64(st, 0)) + "|" + (id ? reinterpret_cast<const char*>(id) : "") +
                   "|" + std::string(blob ? blob : "", sqlite3_column_bytes(st, 2)));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

}  // namespace vd_test
