// The byte form of the queue files' records: a job, step or reservation
// encoded as an element under the job queue route word, and back. Shared
// by JobQueue and ReservationQueue.
#ifndef VDAPI_STORE_STORE_RECORDS_H
#define VDAPI_STORE_STORE_RECORDS_H

#include <sqlite3.h>

#include <string>
#include <vector>

class Element;
class Context;

namespace vd {

// Encodes `e` (type code and content) under 0x26000000; with `withSteps`
// false the steps of a job are left out (they have rows of their own).
// True on success.
bool encodeRecord(Element* e, bool withSteps, std::vector<char>& out);
// Decodes one whole element from `bytes`; null when it does not decode or
// bytes are left over. The caller owns the result (vd::freeElement).
Element* decodeRecord(const void* bytes, int length);
// Decodes a record of type `type` into the existing `c`. True on success.
bool decodeInto(Context& c, int type, const void* bytes, int length);

// A prepared statement that finalises itself.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  Stmt& bind(int i, long long v);
  Stmt& bind(int i, const char* text);
  Stmt& bind(int i, const std::vector<char>& blob);
  // sqlite3_step; SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  // Runs to the end: 0, or the negative errno of the failure.
  int run();
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs `sql` (no results): 0, or a negative errno.
int execSql(sqlite3* db, const char* sql);

}  // namespace vd

#endif
