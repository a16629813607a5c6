/*
 * Runs transactions under reference counts and a process-wide configuration lock. reExecute takes
 * that lock for reading around do_command; code running inside can trade it for the write lock or
 * give it up for a while with the helpers in vd. Inbound transactions answer from the request's
 * stream and the verified peer, while outbound ones are bound to a stream per attempt by
 * executeCommand.
 */
#include "vdapi/framework/trans_action.h"

#include <cstdio>
#include <cstdlib>

#include "vdapi/framework/config_lock.h"
#include "vdapi/framework/peer.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/queue/machine_queue.h"
#include "vdapi/sync/lock_trace.h"
#include "vdapi/sync/thread.h"

namespace vd {

SemaphoreConfig& frameworkConfigLock() {
  static SemaphoreConfig* lock = new SemaphoreConfig();  // never destroyed: threads may outlive main
  return *lock;
}

// The old hold is released before the write lock is requested, so another thread can change the
// configuration in between: read again whatever was fetched before the swap.
void swapConfigToWrite(const char* fn) {
  configUnlock(frameworkConfigLock(), fn);
  configLock(frameworkConfigLock(), LockMode::kWrite, fn);
}

void swapConfigToRead(const char* fn) {
  configUnlock(frameworkConfigLock(), fn);
  configLock(frameworkConfigLock(), LockMode::kRead, fn);
}

// Gives up as many shares as the calling thread holds, and the destructor takes the same number
// back. With two nested read locks that is two unlocks, then two locks; with none, both loops do
// nothing.
ConfigReadYield::ConfigReadYield(const char* fn) : fn_(fn), held_(frameworkConfigLock().sharesHeldByCaller()) {
  for (int i = 0; i < held_; i++) configUnlock(frameworkConfigLock(), fn_);
}

ConfigReadYield::~ConfigReadYield() {
  for (int i = 0; i < held_; i++) configLock(frameworkConfigLock(), LockMode::kRead, fn_);
}

}  // namespace vd

TransAction::~TransAction() = default;

int TransAction::enableRoute(Element*) { return 1; }

int TransAction::remoteVersion() { return stream_ ? stream_->peerVersion() : vd::kVersionUnknown; }

int TransAction::set_thread_control() { return Thread::gainControl(); }

int TransAction::get_ref(const char*) {
  ref_lock_.p();
  int n = ++ref_count_;
  ref_lock_.v();
  return n;
}

// The semaphore is a member, so it is released before the delete, and the local copy n stays valid
// for the return. The count starts at 0: one get_ref followed by one rel_ref deletes the object.
int TransAction::rel_ref(const char*) {
  ref_lock_.p();
  int n = --ref_count_;
  ref_lock_.v();
  if (n < 0) {
    fprintf(stderr, "TransAction: reference count below zero (%d)\n", n);
    abort();
  }
  if (n == 0) delete this;
  return n;
}

int TransAction::display_ref() {
  ref_lock_.p();
  int n = ref_count_;
  ref_lock_.v();
  return n;
}

int TransAction::reExecute() {
  static const char* const kFn = "int TransAction::reExecute()";
  set_thread_control();
  vd::configLock(vd::frameworkConfigLock(), vd::LockMode::kRead, kFn);
  log_trans_start();
  do_command();
  log_trans_end();
  vd::configUnlock(vd::frameworkConfigLock(), kFn);
  return 1;
}

InboundTransAction::InboundTransAction(VdStream& stream, Machine* machine) {
  stream_ = &stream;
  machine_ = machine;
}

int InboundTransAction::enableRoute(Element*) { return 1; }

int InboundTransAction::remoteVersion() { return stream_->peerVersion(); }

int InboundTransAction::routeFlag() { return stream_->routeWord(); }

int InboundTransAction::validateFailure() {
  status_ = 1;
  return 1;
}

const vd::PeerIdentity* InboundTransAction::peer() const { return vd::currentPeer(); }
const UnixListenInfo* InboundTransAction::listener() const { return vd::currentListener(); }

// An empty user name is turned away first, so it can't match an empty entry in the list.
int InboundTransAction::admin_match(Vector<string>* administrators) {
  const vd::PeerIdentity* p = peer();
  if (!administrators || !p || p->user.length() == 0) return 0;
  for (int i = 0; i < administrators->size(); ++i) {
    if ((*administrators)[i] == p->user) return 1;
  }
  return 0;
}

int InboundCmTransAction::commandFilter() { return vd::isCentralManager(peer()) ? 0 : 1; }

int OutboundTransAction::_reinit_rc = 1;

OutboundTransAction::OutboundTransAction(int command, SocketType type) : command_(command), socket_type_(type) {}

int OutboundTransAction::enableRoute(Element*) { return 1; }

int OutboundTransAction::remoteVersion() { return stream_ ? stream_->peerVersion() : vd::kVersionUnknown; }

// High kind 1, low kind 2 and command 5 give 0x12000005. The masks keep an oversized low kind or
// command out of the fields above it.
int OutboundTransAction::routeFlag() {
  return static_cast<int>((static_cast<unsigned>(high_kind_) << 28) |
                          ((static_cast<unsigned>(low_kind_) << 24) & 0x0F000000u) |
                          (static_cast<unsigned>(command_) & 0xFFFFFFu));
}

int OutboundTransAction::executeCommand(VdStream* s) {
  stream_ = s;
  // Reset for each attempt, so a failure left by an earlier one is not returned again. The route
  // word is also set before do_command runs.
  status_ = 1;
  if (s) s->setRouteWord(routeFlag());
  do_command();
  return status_;
}

int OutboundTransAction::reInit(int) { return _reinit_rc; }

void OutboundTransAction::purge() {
  if (queue_) queue_->purgeTransaction(this);
}

const char* transaction_name(int code) {
  const char* name = vd::commandName(code);
  return name ? name : "UNKNOWN";
}
