// CkptUpdate (93) from a queue daemon: a checkpoint of one of its steps
// started or ended. The central manager's copy of the step takes the
// marks, so that its answers show them; nothing else changes.
#include <mutex>
#include <shared_mutex>

#include "common/command_driver.h"
#include "negotiator/cm_model.h"
#include "negotiator/cm_transactions.h"
#include "vdapi/auth/peer_identity.h"
#include "vdapi/log/debug_flags.h"
#include "vdapi/log/dprintf.h"
#include "vdapi/model/acknowledgement.h"
#include "vdapi/model/ckpt_update_data.h"
#include "vdapi/model/step.h"
#include "vdapi/net/command_codes.h"
#include "vdapi/net/resolver.h"
#include "vdapi/queue/ckpt_transactions.h"
#include "vdapi/sync/thread.h"

namespace cm {

namespace {

// The record's hooks, applied to this daemon's copy of the step.
class CmCkptRecord : public CkptUpdateData {
 public:
  int processCkptStart(Step* step) override {
    step->setCkptStartTime(startTime());
    step->setCheckpointing(1);
    return 1;
  }
  int processCkptEnd(Step* step) override {
    step->setCkptStartTime(0);
    step->setCheckpointing(0);
    return 1;
  }
  // A checkpoint that failed to start leaves the step as an ended one does, with both marks
  // cleared.
  int processCkptStartFail(Step* step) override { return processCkptEnd(step); }
};

class CkptUpdate : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  int set_thread_control() override { return Thread::loseControl(); }
  // Gives 0 only for an identified peer that is a cluster daemon; a null peer gives 1.
  // do_command() dereferences peer() and so needs it to be there.
  int commandFilter() override {
    const vd::PeerIdentity* p = peer();
    return p != nullptr && p->isClusterDaemon() ? 0 : 1;
  }
  void do_command() override {
    auto* record = new CmCkptRecord();
    // This reference keeps the record alive through the command; both ways out release it under
    // the same tag.
    record->get_ref("CkptUpdate");
    if (!receiveDataNoAnswer(record)) {
      dprintfx(D_ALWAYS, "CkptUpdate: the record from %s does not read.\n", peer()->describe().c_str());
      record->rel_ref("CkptUpdate");
      status_ = 0;
      return;
    }
    // An unknown step is still answered with 1; only a record from a host other than the step's
    // own queue daemon gets -1.
    int answer = 1;
    {
      // The exclusive lock covers the lookup and the change together, because e points into the
      // shared table. The block ends before sendAck(), so a slow peer cannot hold up other users
      // of the model.
      std::unique_lock<std::shared_mutex> g(model().lock);
      StepEntry* e = model().jobs.find(record->stepId().c_str());
      if (e == nullptr) {
        dprintfx(D_NEGOTIATE, "CkptUpdate: step %s is not in the table.\n", record->stepId().c_str());
      } else if (vd::nameCompare(e->schedd.c_str(), peer()->host.c_str()) != 0) {
        dprintfx(D_ALWAYS, "CkptUpdate: %s sent a record of step %s of %s; nothing changes.\n",
                 peer()->describe().c_str(), e->id.c_str(), e->schedd.c_str());
        answer = -1;
      } else {
        // Ends in one of the CmCkptRecord hooks above, which set or clear the marks on the table's
        // own step.
        record->processData(e->step);
      }
    }
    record->rel_ref("CkptUpdate");
    vd::sendAck(*stream_, answer);
  }
};

}  // namespace

void addCkptTransactions(CommandTable& table) {
  table.set(vd::kCmdCkptUpdate, "CkptUpdate", CommandDriver<CkptUpdate>::run);
}

}  // namespace cm
