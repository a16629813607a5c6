/*
 * Keeps the central manager's list of active schedds and hands it out in rotation. A timer queues
 * a request at growing intervals; the request reads the names, keeps those of known machines,
 * marks them public or not by their stanza, and replaces the list as a whole. Readers and the
 * replacement meet at the list's lock, and the answers are copies, so callers hold no lock while
 * using them.
 */
#include "master/active_schedds.h"

#include "master/master.h"
#include "vdapi/config/admin_file.h"
#include "vdapi/config/vd_config.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/element.h"
#include "vdapi/model/machine.h"
#include "vdapi/model/route_word.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/lock_trace.h"

namespace {
constexpr char kLock[] = "active schedd list";
}

void ActiveScheddList::set(const std::vector<Entry>& list) {
  vd::ValueLockGuard g(lock_, vd::LockMode::kWrite, "void Master::setActiveSchedds(SimpleVector<VdMachine*>&)", kLock);
  list_ = list;
}

std::vector<string> ActiveScheddList::nextPublic() {
  // The cursor moves: the write lock, so two callers never start alike.
  vd::ValueLockGuard g(lock_, vd::LockMode::kWrite, "Vector<string>* Master::getActivePublicSchedds()", kLock);
  std::vector<string> out;
  int n = static_cast<int>(list_.size());
  int start = cursor_ + 1;
  // Covers the cursor's first value, -1, and a list that has shrunk since the last call, as set()
  // leaves the cursor alone.
  if (start >= n) start = 0;
  cursor_ = start;
  int first = -1;
  for (int k = 0; k < n; ++k) {
    int i = (start + k) % n;
    if (list_[i].isPublic) {
      first = i;
      break;
    }
  }
  // With A public, B private, C public and the cursor at 0, the search starts at B and stops at C;
  // the answer is C, A and the cursor becomes 2. The next call wraps to A and answers A, C.
  // Without a public entry it returns to -1.
  cursor_ = first;
  if (first < 0) return out;
  for (int k = 0; k < n; ++k) {
    int i = (first + k) % n;
    if (list_[i].isPublic) out.push_back(list_[i].name);
  }
  return out;
}

std::vector<string> ActiveScheddList::all() {
  vd::ValueLockGuard g(lock_, vd::LockMode::kRead, "Vector<string>* Master::getActiveSchedds()", kLock);
  std::vector<string> out;
  for (const Entry& e : list_) out.push_back(e.name);
  return out;
}

int ActiveScheddList::cursor() {
  vd::ValueLockGuard g(lock_, vd::LockMode::kRead, "int ActiveScheddList::cursor()", kLock);
  return cursor_;
}

int ActiveScheddList::size() {
  vd::ValueLockGuard g(lock_, vd::LockMode::kRead, "int ActiveScheddList::size()", kLock);
  return static_cast<int>(list_.size());
}

bool isPublicSchedd(const string& host) {
  VdConfig* s = VdConfig::get_stanza(host, vd::kMachineStanza);
  // A host without a machine stanza counts as public, like one that does not set the keyword.
  if (!s) return true;
  bool on = s->boolValue("public_schedd", true);
  s->rel_ref(nullptr);
  return on;
}

ScheddHostTimer::~ScheddHostTimer() {
  // Stops the timer, then waits for a running action to finish, so that none is at work on an
  // object being destroyed.
  update_interval(0);
  wait_till_inactive();
}

int ScheddHostTimer::nextInterval(int ms) {
  // From 5000 ms the periods double to 320000, and the next, 640000, is cut to 600000. Larger
  // values return unchanged, which also keeps the doubling from overflowing.
  if (ms > 599999) return ms;
  int next = ms * 2;
  return next > 600000 ? 600000 : next;
}

void ScheddHostTimer::IntervalAction() {
  Master* m = Master::theMaster;
  if (m) {
    OutboundTransAction* t = new GetActiveScheddsOutboundTransaction();
    // This reference keeps the transaction alive across the queueing call, whatever the queue does
    // with it meanwhile.
    t->get_ref(nullptr);
    m->queueNegotiator(t);
    t->rel_ref(nullptr);
  }
  // The new period applies from the next one on.
  interval_ = nextInterval(interval_.load());
}

GetActiveScheddsOutboundTransaction::GetActiveScheddsOutboundTransaction()
    : OutboundTransAction(vd::kCmdGetActiveSchedds, SOCK_TYPE_STREAM) {
  high_kind_ = vd::kWriterMaster;
  low_kind_ = vd::kDestCentralManager;
}

void GetActiveScheddsOutboundTransaction::do_command() {
  stream_->encode();
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Unable to send endofrecord to central manager for active schedd request.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_FULLDEBUG, "Requesting list of active schedds from central manager.\n");
  stream_->decode();
  std::vector<ActiveScheddList::Entry> found;
  for (;;) {
    Element* e = nullptr;
    int rc = vd::receiveListElement(*stream_, e);
    if (rc < 0) {
      dprintfx(D_ALWAYS, "Unable to receive active schedd name from central manager.\n");
      status_ = 0;
      return;
    }
    if (rc == 0) break;
    string name;
    e->to_string(name);
    vd::freeElement(e);
    Machine* m = Machine::find_machine(name.c_str());
    // Names that match no known machine are left out of the list.
    if (!m) continue;
    ActiveScheddList::Entry entry;
    entry.name = m->name();
    entry.isPublic = isPublicSchedd(entry.name);
    found.push_back(entry);
  }
  stream_->skiprecord();
  // An empty answer keeps the former list, as does a failed receive, which returns earlier and
  // discards the names read so far.
  if (!found.empty() && Master::theMaster) {
    dprintfx(D_FULLDEBUG, "Received %d active schedds from central manager.\n", static_cast<int>(found.size()));
    Master::theMaster->activeSchedds.set(found);
  }
}
