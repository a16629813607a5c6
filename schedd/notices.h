// The queue daemon's own notices: ResetCM 22 to the negotiator at start-up,
// ScheddShutdown 24 to the collector at the end, CMtimeout 66 to the local
// master when the central manager has been silent too long. Each has an
// empty body or one string, ends its record and reads no answer.
#ifndef SCHEDD_NOTICES_H
#define SCHEDD_NOTICES_H

#include <atomic>

#include "vdapi/base/vd_string.h"
#include "vdapi/framework/trans_action.h"

class Semaphore;

// "Resynchronise this queue daemon": the central manager answers with
// SendAllJobs 25. Retried without limit; after a change of central manager
// it moves itself to the new one's negotiator queue.
class ResetCMOutboundTransaction : public OutboundTransAction {
 public:
  // `target`: the central manager it is queued to.
  explicit ResetCMOutboundTransaction(const string& target);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  string target_;
};

// Marks this queue daemon down at the collector. Never retried; `done` is
// posted once, when the notice was sent or could not be.
class ScheddShutdownOutboundTransaction : public OutboundTransAction {
 public:
  explicit ScheddShutdownOutboundTransaction(Semaphore* done);
  void do_command() override;
  int reInit(int attempt) override;

 private:
  void post();
  Semaphore* done_;
  std::atomic<bool> posted_{false};
};

// The central manager `name` timed out; retried without limit.
class CMtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  explicit CMtimeoutOutboundTransaction(const string& name);
  void do_command() override;
  int reInit(int) override { return 1; }
  const string& name() const { return name_; }

 private:
  string name_;
};

#endif
