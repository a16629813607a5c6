// CommandDriver<X>::run: the one driver of every inbound transaction
// class X, stored in the daemons' command tables. It makes the
// transaction, lets the class refuse the sender, runs it to its end,
// counts it in the sending machine's statistics and releases it:
//   1. new X(stream, machine);
//   2. get_ref, traced at 0x20 with the driver's signature text;
//   3. a negative machine (the peer failed validation): validateFailure
//      only, no counter, no filter, no run;
//   4. otherwise the data is stored and count 2 raised;
//   5. a filter refusal is logged (set 28, number 1) and nothing runs; else
//      the header's version is noted for a daemon peer (vd::notePeerVersion),
//      reExecute runs until it answers non-zero, then the control is given up;
//   6. status 0 raises count 3;
//   7. the result is 1 when the status is non-zero and the stream still
//      holds its descriptor, else 0;
//   8. the release, traced with the count before it.
// The connection thread calls it; X's do_command runs holding the thread
// control and the configuration read lock (TransAction::reExecute).
#ifndef COMMON_COMMAND_DRIVER_H
#define COMMON_COMMAND_DRIVER_H

#include <cstdint>
#include <cstring>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/peer.h"
#include "vdapi/framework/trans_action.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/net/vd_stream.h"
#include "vdapi/sync/thread.h"

namespace vd {

// The name of type T as the compiler spells it ("QueryInboundTransaction").
template <class T>
const char* typeNameOf() {
  // __PRETTY_FUNCTION__ of this function names T ("[with T = X]", or
  // "[T = X]"); inside a lambda it would name the lambda instead.
  static const char* const f = __PRETTY_FUNCTION__;
  static const string name = [] {
    const char* at = strstr(f, "T = ");
    if (!at) return string("?");
    at += 4;
    const char* end = at + strlen(at);
    const char* semi = strchr(at, ';');
    if (semi && semi < end) end = semi;
    if (end > at && end[-1] == ']') --end;
    string out;
    for (const char* p = at; p < end; ++p) out += *p;
    return out;
  }();
  return name.c_str();
}

}  // namespace vd

template <class CMD>
class CommandDriver {
 public:
  static int run(VdStream& stream, Machine* machine, void* data);

  // "static int CommandDriver<CMD>::run(VdStream&, Machine*, void*) [with CMD = X]".
  static const char* signature() {
    static const string text = string("static int CommandDriver<CMD>::run(VdStream&, Machine*, void*) [with CMD = ") +
                               vd::typeNameOf<CMD>() + "]";
    return text.c_str();
  }
};

template <class CMD>
int CommandDriver<CMD>::run(VdStream& stream, Machine* machine, void* data) {
  CMD* t = new CMD(stream, machine);
  t->get_ref(nullptr);
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", signature(), t->display_ref());

  if (reinterpret_cast<intptr_t>(machine) < 0) {
    t->validateFailure();
  } else {
    t->setCommandData(data);
    vd::countTransaction(machine, 2);
    if (t->commandFilter()) {
      dprintfx(D_NLS | D_DAEMON, 28, 1, "%1$s: Filter prevented transaction from executing.\n", dprintf_command());
      vd::noteFilterRefusal();
    } else {
      // Only an admitted request from a daemon tells the sender's version.
      vd::notePeerVersion(machine, stream.peerVersion());
      while (t->reExecute() == 0) {
      }
      Thread::loseControl();
    }
    if (t->status() == 0) vd::countTransaction(machine, 3);
  }

  int result = (t->status() != 0 && stream.get_fd() >= 0) ? 1 : 0;
  dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", signature(), t->display_ref() - 1);
  t->rel_ref(nullptr);
  return result;
}

#endif
