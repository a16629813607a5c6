/*
 * Keeps reservations as encoded records in SQLite rows, on top of JobQueue's open, write and read.
 * Changes are closures given to write(), which turns their negative errno into -1 with errno set.
 * Scanning copies the rows out under read() and decodes them only afterwards.
 */
#include "vdapi/store/reservation_queue.h"

#include <errno.h>

#include <string>
#include <vector>

#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/reservation.h"
#include "vdapi/store/store_records.h"

ReservationQueue::ReservationQueue(const char* path, int flags, int mode)
    : JobQueue(path, flags, mode, "reservation") {}

ReservationQueue* ReservationQueue::open(const char* path, int flags, int mode) {
  try {
    return new ReservationQueue(path, flags, mode);
  } catch (VdError* e) {
    e->explain(1, 1);
    delete e;
    return nullptr;
  }
}

int ReservationQueue::store(Reservation& r) {
  std::vector<char> record;
  // Encoded before write() is called, so a reservation that does not encode fails with EINVAL and
  // leaves the database untouched.
  if (!vd::encodeRecord(&r, true, record)) return fail(-EINVAL);
  const int rid = r.number();
  std::string id(r.id().c_str());
  return write([rid, id, record = std::move(record)](sqlite3* db) {
    // Clears the same id held under another number: if an id stored as rid 3 now has number 5, row
    // 3 goes before row 5 is written.
    int rc = vd::Stmt(db, "DELETE FROM reservations WHERE resid = ? AND rid <> ?").bind(1, id.c_str()).bind(2, rid).run();
    if (rc != 0) return rc;
    return vd::Stmt(db, "INSERT OR REPLACE INTO reservations(rid, resid, record) VALUES(?, ?, ?)")
        .bind(1, rid)
        .bind(2, id.c_str())
        .bind(3, record)
        .run();
  });
}

int ReservationQueue::eliminate(Reservation& r) {
  const int rid = r.number();
  return write([rid](sqlite3* db) { return vd::Stmt(db, "DELETE FROM reservations WHERE rid = ?").bind(1, rid).run(); });
}

int ReservationQueue::scan(int (*fn)(Reservation*)) {
  // Rows are gathered first so that fn runs after read() has returned and does not hold up the
  // query.
  std::vector<std::pair<int, std::vector<char>>> rows;
  int rc = read([&rows](sqlite3* db) {
    vd::Stmt q(db, "SELECT rid, record FROM reservations ORDER BY rid");
    int s;
    while ((s = q.step()) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(q.get(), 1));
      // SQLite's blob pointer is good only until the next step, hence the copy.
      rows.emplace_back(sqlite3_column_int(q.get(), 0), std::vector<char>(p, p + sqlite3_column_bytes(q.get(), 1)));
    }
    // A query that stops early is an error, and no partial list is handed out.
    return s == SQLITE_DONE ? 0 : -EIO;
  });
  if (rc < 0) return -1;
  int handed = 0;
  for (auto& row : rows) {
    Element* e = vd::decodeRecord(row.second.data(), static_cast<int>(row.second.size()));
    // Null both for a record that did not decode and for one holding another type; the latter
    // still has to be freed.
    Reservation* r = dynamic_cast<Reservation*>(e);
    if (r == nullptr) {
      if (e != nullptr) vd::freeElement(e);
      dprintfx(D_ALWAYS, "%s: reservation record %d does not decode; kept and skipped\n", pagPath().c_str(), row.first);
      continue;
    }
    handed++;
    if (fn != nullptr) fn(r);
  }
  return handed;
}
