/*
 * Encodes elements into the bytes of a queue file row, decodes them again, and wraps the SQLite
 * statements that carry such bytes. The encoder and both decoders enter a StoreScope for the
 * length of the call and set the same route word, so the two directions agree on the fields. Stmt
 * remembers a prepare or bind failure in rc_, which lets callers chain binds and look only at the
 * result of step or run.
 */
#include "vdapi/store/store_records.h"

#include <climits>

#include "vdapi/model/context.h"
#include "vdapi/model/element.h"
#include "vdapi/model/route_scope.h"
#include "vdapi/model/route_word.h"
#include "vdapi/model/step.h"
#include "vdapi/net/buffer_stream.h"
#include "vdapi/store/group_commit.h"

namespace {

// The file is the queue daemon's own record: every field, whatever
// transaction the calling thread is running; steps only when asked.
class StoreScope : public vd::RouteScope {
 public:
  explicit StoreScope(bool withSteps) : with_steps_(withSteps) {}
  // The largest int, so a comparison with a minimum version finds no field too new to be stored.
  int peerVersion() const override { return INT_MAX; }
  int enableRoute(Element* child) override { return with_steps_ || dynamic_cast<Step*>(child) == nullptr; }
  bool requesterPrivileged() const override { return true; }

 private:
  bool with_steps_;
};

}  // namespace

bool vd::encodeRecord(Element* e, bool withSteps, std::vector<char>& out) {
  StoreScope scope(withSteps);
  vd::RouteScope::Enter enter(&scope);
  datum unused{nullptr, 0};
  VdBufferStream s(&unused);
  s.setRouteWord(vd::kRouteJobQueue);
  Element* const& ref = e;
  if (!s.route(ref)) return false;
  out = s.bytes();
  return true;
}

Element* vd::decodeRecord(const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) return nullptr;
  StoreScope scope(true);
  vd::RouteScope::Enter enter(&scope);
  VdBufferStream s(static_cast<const char*>(bytes), static_cast<unsigned>(length));
  s.setRouteWord(vd::kRouteJobQueue);
  Element* e = nullptr;
  if (!Element::route_decode(s, e) || e == nullptr) return nullptr;
  // A record must be used up exactly: if 120 bytes were given and decoding stopped at 116, the
  // element is freed and the caller gets null.
  if (xdr_getpos(s.xdrs()) != static_cast<unsigned>(length)) {
    vd::freeElement(e);
    return nullptr;
  }
  return e;
}

bool vd::decodeInto(Context& c, int type, const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) return false;
  StoreScope scope(true);
  vd::RouteScope::Enter enter(&scope);
  VdBufferStream s(static_cast<const char*>(bytes), static_cast<unsigned>(length));
  s.setRouteWord(vd::kRouteJobQueue);
  int code = 0;
  // The type code is consumed here because only the content is routed into the existing object. A
  // wrong type returns before c is touched; a later failure may leave it partly filled.
  if (!xdr_int(s.xdrs(), &code) || code != type) return false;
  if (!c.routeContent(s)) return false;
  return xdr_getpos(s.xdrs()) == static_cast<unsigned>(length);
}

vd::Stmt::Stmt(sqlite3* db, const char* sql) : db_(db) {
  rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  if (rc_ != SQLITE_OK) stmt_ = nullptr;
}

vd::Stmt::~Stmt() { sqlite3_finalize(stmt_); }

vd::Stmt& vd::Stmt::bind(int i, long long v) {
  // Once a bind fails, later ones are skipped, so rc_ keeps the first error.
  if (stmt_ && rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

vd::Stmt& vd::Stmt::bind(int i, const char* text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need not outlive this
  // call.
  if (stmt_ && rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(stmt_, i, text, -1, SQLITE_TRANSIENT);
  return *this;
}

vd::Stmt& vd::Stmt::bind(int i, const std::vector<char>& blob) {
  if (stmt_ && rc_ == SQLITE_OK) {
    rc_ = sqlite3_bind_blob(stmt_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  }
  return *this;
}

int vd::Stmt::step() {
  // SQL holding only blanks or a comment prepares to a null statement with SQLITE_OK; that case
  // becomes SQLITE_ERROR.
  if (stmt_ == nullptr || rc_ != SQLITE_OK) return rc_ == SQLITE_OK ? SQLITE_ERROR : rc_;
  return sqlite3_step(stmt_);
}

int vd::Stmt::run() {
  int rc;
  while ((rc = step()) == SQLITE_ROW) {
  }
  return rc == SQLITE_DONE ? 0 : -vd::GroupCommit::errnoOf(db_, rc);
}

int vd::execSql(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? 0 : -vd::GroupCommit::errnoOf(db, rc);
}
